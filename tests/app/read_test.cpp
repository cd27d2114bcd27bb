#include <quillbox/app/models.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillbox::models {
namespace {

// A note body in table order; each change replaces a member's JSON value, removes the member
// (nullopt) or, for a name not in the table, appends a member.
using Change = std::pair<std::string_view, std::optional<std::string_view>>;

std::string note_body(std::initializer_list<Change> changes = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> members = {
        {"id", R"("n1")"},
        {"encrypted_content", R"("ZW5j")"},
        {"salt", R"("c2FsdA==")"},
        {"nonce", R"("bm9uY2U=")"},
        {"content_type", R"("markdown")"},
        {"created_at", "1700000000"},
        {"expires_at", "1700086400"},
        {"view_count", "3"},
        {"max_views", "10"},
        {"image_token", R"("img")"},
        {"image_token_expires", "1700003600"},
        {"deletable", "true"},
    };
    for (const auto& [name, value] : changes) {
        auto member = std::ranges::find(members, name, [](const auto& one) { return std::string_view(one.first); });
        if (member == members.end()) {
            members.emplace_back(name, value);
        } else {
            member->second = value;
        }
    }
    std::string body = "{";
    for (const auto& [name, value] : members) {
        if (!value) continue;
        if (body.size() > 1) body += ",";
        body += "\"" + name + "\":" + *value;
    }
    return body + "}";
}

NoteResponse default_note() {
    return NoteResponse{.id = "n1",
                        .encrypted_content = "ZW5j",
                        .salt = "c2FsdA==",
                        .nonce = "bm9uY2U=",
                        .content_type = ContentType::Markdown,
                        .created_at = 1700000000,
                        .expires_at = 1700086400,
                        .view_count = 3,
                        .max_views = 10,
                        .image_token = "img",
                        .image_token_expires = 1700003600,
                        .deletable = true};
}

NoteResponse note_with(const std::function<void(NoteResponse&)>& change) {
    NoteResponse note = default_note();
    change(note);
    return note;
}

struct AcceptedNote {
    const char* name;
    std::string body;
    NoteResponse expected;
};

void expect_accepted(std::initializer_list<AcceptedNote> cases) {
    for (const auto& [name, body, expected] : cases) {
        SCOPED_TRACE(name);
        const auto note = read<NoteResponse>(body);
        ASSERT_TRUE(note.has_value()) << note.error().to_string() << "\n" << body;
        EXPECT_EQ(*note, expected);
    }
}

struct Rejected {
    std::string body;
    std::string description;
};

template <typename Record>
void expect_rejected(std::span<const Rejected> cases) {
    for (const auto& [body, description] : cases) {
        SCOPED_TRACE(body);
        const auto record = read<Record>(body);
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error().description, description);
    }
}

template <typename Record>
void expect_rejected(std::initializer_list<Rejected> cases) {
    expect_rejected<Record>(std::span(cases.begin(), cases.size()));
}

TEST(ReadNoteResponse, AcceptsTheRecordInItsForms) {
    const std::string reversed =
        R"({"deletable":false,"image_token_expires":1700003600,"image_token":"img","max_views":null,"view_count":3,)"
        R"("expires_at":null,"created_at":1700000000,"content_type":"plaintext","nonce":"bm9uY2U=","salt":"c2FsdA==",)"
        R"("encrypted_content":"ZW5j","id":"n1"})";
    expect_accepted({
        {"every member", note_body(), default_note()},
        {"members in reverse order", reversed, note_with([](NoteResponse& note) {
             note.content_type = ContentType::Plaintext;
             note.expires_at.reset();
             note.max_views.reset();
             note.deletable = false;
         })},
        {"optional members missing",
         note_body({{"expires_at", std::nullopt}, {"max_views", std::nullopt}}), note_with([](NoteResponse& note) {
             note.expires_at.reset();
             note.max_views.reset();
         })},
        {"optional members null", note_body({{"expires_at", "null"}, {"max_views", "null"}}),
         note_with([](NoteResponse& note) {
             note.expires_at.reset();
             note.max_views.reset();
         })},
        {"JSON whitespace around the body", " \t\r\n" + note_body() + "\r\n\t ", default_note()},
        {"whitespace between tokens", "{ \"id\" :\n\"n1\" " + note_body().substr(10), default_note()},
        {"unknown members of every kind, one repeated",
         note_body({{"extra", R"({"nested":{"deep":[1,2.5e3,{"x":null}],"t":true},"s":"\u00e9"})"},
                    {"list", R"([[],{},[[[]]],"x",-0.1])"},
                    {"flag", "false"},
                    {"nothing", "null"},
                    {"extra", "12345678901234567890123"}}),
         default_note()},
        {"unknown member named like a member in another case", note_body({{"ID", "1"}, {"Id", "null"}}), default_note()},
        {"integers at the edges of their ranges",
         note_body({{"created_at", "-9223372036854775808"},
                    {"expires_at", "9223372036854775807"},
                    {"view_count", "2147483647"},
                    {"max_views", "-2147483648"},
                    {"image_token_expires", "-0"}}),
         note_with([](NoteResponse& note) {
             note.created_at = std::numeric_limits<std::int64_t>::min();
             note.expires_at = std::numeric_limits<std::int64_t>::max();
             note.view_count = std::numeric_limits<std::int32_t>::max();
             note.max_views = std::numeric_limits<std::int32_t>::min();
             note.image_token_expires = 0;
         })},
        {"escapes decoded",
         note_body({{"id", R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\u0000")"}, {"image_token", R"("")"}}),
         note_with([](NoteResponse& note) {
             note.id = std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80") + '\0';
             note.image_token.clear();
         })},
        {"raw UTF-8 and DEL kept", note_body({{"salt", "\"gr\xc3\xbc\xc3\x9f\x7f\xf4\x8f\xbf\xbf\""}}),
         note_with([](NoteResponse& note) { note.salt = "gr\xc3\xbc\xc3\x9f\x7f\xf4\x8f\xbf\xbf"; })},
        {"member names with escapes", note_body({{"id", std::nullopt}, {"\\u0069d", R"("n1")"}}), default_note()},
        {"content type as an object", note_body({{"content_type", R"({"plaintext":null})"}}),
         note_with([](NoteResponse& note) { note.content_type = ContentType::Plaintext; })},
        {"content type as an object, spaced", note_body({{"content_type", R"( { "markdown" : null } )"}}),
         default_note()},
        {"array form",
         R"(["n1","ZW5j","c2FsdA==","bm9uY2U=","markdown",1700000000,1700086400,3,10,"img",1700003600,true])",
         default_note()},
        {"array form with null optional members and a content type object",
         R"([ "n1", "ZW5j", "c2FsdA==", "bm9uY2U=", {"plaintext":null}, 1700000000, null, 3, null, "img", 1700003600, true ])",
         note_with([](NoteResponse& note) {
             note.content_type = ContentType::Plaintext;
             note.expires_at.reset();
             note.max_views.reset();
         })},
    });
}

// The ten members that the client never uses must still be there and well-typed.
TEST(ReadNoteResponse, RejectsEachRequiredMemberMissingOrNull) {
    const std::pair<std::string_view, std::string_view> required[] = {
        {"id", "a string"},
        {"encrypted_content", "a string"},
        {"salt", "a string"},
        {"nonce", "a string"},
        {"content_type", R"("markdown" or "plaintext")"},
        {"created_at", "a signed 64-bit integer"},
        {"view_count", "a signed 32-bit integer"},
        {"image_token", "a string"},
        {"image_token_expires", "a signed 64-bit integer"},
        {"deletable", "true or false"},
    };
    for (const auto& [name, type] : required) {
        SCOPED_TRACE(name);
        const std::string without = note_body({{name, std::nullopt}});
        const auto missing = read<NoteResponse>(without);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().description, "missing field `" + std::string(name) + "`");
        EXPECT_EQ(missing.error().column, without.size()) << "points at the closing brace";

        const auto null = read<NoteResponse>(note_body({{name, "null"}}));
        ASSERT_FALSE(null.has_value());
        EXPECT_EQ(null.error().description, "field `" + std::string(name) + "`: expected " + std::string(type) + ", found null");
    }
}

TEST(ReadNoteResponse, RejectsRepeatedMembersAndWrongArrayForms) {
    expect_rejected<NoteResponse>({
        {note_body({{"id", R"("a","id":"b")"}}), "duplicate field `id`"},
        {note_body({{"max_views", R"(null,"max_views":1)"}}), "duplicate field `max_views`"},
        {note_body({{"deletable", R"(true,"deletable":true)"}}), "duplicate field `deletable`"},
        {note_body({{"id", R"("a","\u0069d":"b")"}}), "duplicate field `id`"},
        {R"(["n1","ZW5j","c2FsdA==","bm9uY2U=","markdown",1700000000,null,3,null,"img",1700003600])",
         "missing field `deletable`"},
        {R"(["n1","ZW5j","c2FsdA==","bm9uY2U=","markdown",1700000000,3,"img",1700003600,true])",
         "field `view_count`: expected a signed 32-bit integer, found a string"},
        {R"(["n1","ZW5j","c2FsdA==","bm9uY2U=","markdown",1700000000,null,3,null,"img",1700003600,true,1])",
         "array form of NoteResponse holds more values than the record has members"},
        {"[]", "missing field `id`"},
        {R"([null,"ZW5j","c2FsdA==","bm9uY2U=","markdown",1,null,3,null,"img",1,true])",
         "field `id`: expected a string, found null"},
    });
}

TEST(ReadNoteResponse, RejectsValuesOfTheWrongType) {
    constexpr std::string_view text = "field `id`: expected a string, found ";
    constexpr std::string_view i32 = "field `view_count`: expected a signed 32-bit integer, found ";
    constexpr std::string_view i64 = "field `created_at`: expected a signed 64-bit integer, found ";
    constexpr std::string_view optional_i32 = "field `max_views`: expected a signed 32-bit integer or null, found ";
    constexpr std::string_view optional_i64 = "field `expires_at`: expected a signed 64-bit integer or null, found ";
    constexpr std::string_view boolean = "field `deletable`: expected true or false, found ";
    constexpr std::string_view type = R"(field `content_type`: expected "markdown" or "plaintext", found )";
    const auto with = [](std::string_view member, std::string_view value, std::string_view description,
                         std::string_view found) {
        return Rejected{note_body({{member, value}}), std::string(description) + std::string(found)};
    };
    expect_rejected<NoteResponse>({
        with("id", "1", text, "a number"),
        with("id", "true", text, "a boolean"),
        with("id", "{}", text, "an object"),
        with("id", R"(["n1"])", text, "an array"),
        with("view_count", R"("3")", i32, "a string"),
        with("view_count", "2147483648", i32, "a number out of its range"),
        with("view_count", "-2147483649", i32, "a number out of its range"),
        with("view_count", "3.0", i32, "a number with a fraction or exponent"),
        with("view_count", "true", i32, "a boolean"),
        with("created_at", "1.5", i64, "a number with a fraction or exponent"),
        with("created_at", "1700000000.0", i64, "a number with a fraction or exponent"),
        with("created_at", "1e2", i64, "a number with a fraction or exponent"),
        with("created_at", "1E2", i64, "a number with a fraction or exponent"),
        with("created_at", "0e0", i64, "a number with a fraction or exponent"),
        with("created_at", "-1.5e-3", i64, "a number with a fraction or exponent"),
        with("created_at", "9223372036854775808", i64, "a number out of its range"),
        with("created_at", "18446744073709551615", i64, "a number out of its range"),
        with("created_at", "-9223372036854775809", i64, "a number out of its range"),
        with("created_at", "123456789012345678901234567890", i64, "a number out of its range"),
        with("max_views", R"("10")", optional_i32, "a string"),
        with("max_views", "1e1", optional_i32, "a number with a fraction or exponent"),
        with("max_views", "4294967295", optional_i32, "a number out of its range"),
        with("expires_at", "false", optional_i64, "a boolean"),
        with("expires_at", "[]", optional_i64, "an array"),
        with("deletable", "1", boolean, "a number"),
        with("deletable", "0", boolean, "a number"),
        with("deletable", R"("true")", boolean, "a string"),
        with("content_type", R"("Markdown")", type, "another string"),
        with("content_type", R"("PLAINTEXT")", type, "another string"),
        with("content_type", R"("markdown ")", type, "another string"),
        with("content_type", R"("")", type, "another string"),
        with("content_type", R"("text")", type, "another string"),
        with("content_type", "0", type, "a number"),
        with("content_type", R"(["markdown"])", type, "an array"),
    });
}

TEST(ReadNoteResponse, RejectsContentTypeObjectsOtherThanTheOneMemberForm) {
    const std::string description =
        R"(field `content_type`: expected an object with the single member "markdown" or "plaintext" holding null)";
    for (const std::string_view value : {R"({})", R"({"Markdown":null})", R"({"text":null})", R"({"markdown":1})",
                                         R"({"markdown":"markdown"})", R"({"plaintext":false})", R"({"markdown":{}})",
                                         R"({"markdown":[]})", R"({"markdown":null,"plaintext":null})",
                                         R"({"markdown":null,"markdown":null})", R"({"markdown":null,"x":1})"}) {
        SCOPED_TRACE(value);
        const auto note = read<NoteResponse>(note_body({{"content_type", value}}));
        ASSERT_FALSE(note.has_value());
        EXPECT_EQ(note.error().description, description);
    }
}

// Long texts with escapes reach the reader in pieces.
TEST(ReadNoteResponse, JoinsTextsDeliveredInPieces) {
    std::string escaped;
    std::string decoded;
    for (int round = 0; round < 20000; ++round) {
        escaped += R"(\u0041b\n)";
        decoded += "Ab\n";
    }
    const std::string long_key = "\\u0078" + std::string(10000, 'k');
    const auto note = read<NoteResponse>(note_body({{"encrypted_content", "\"" + escaped + "\""},
                                                    {"content_type", R"("\u0070laintext")"},
                                                    {"image_token", std::nullopt},
                                                    {"\\u0069mage_token", R"("img")"},
                                                    {long_key, "\"" + escaped + "\""}}));
    ASSERT_TRUE(note.has_value()) << note.error().to_string();
    EXPECT_EQ(note->encrypted_content, decoded);
    EXPECT_EQ(note->content_type, ContentType::Plaintext);
    EXPECT_EQ(note->image_token, "img");
}

TEST(ReadNoteResponse, SkipsUnknownMembersNestedDeeplyButNotWithoutBound) {
    const auto nested = [](std::size_t depth) {
        return note_body({{"deep", std::string(depth, '[') + std::string(depth, ']')}});
    };
    // The record's own object is the first level.
    EXPECT_TRUE(read<NoteResponse>(nested(4095)).has_value());
    const auto too_deep = read<NoteResponse>(nested(4096));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().description, "arrays and objects nested deeper than 4096 levels");
    const auto far_too_deep = read<NoteResponse>(nested(1'000'000));
    ASSERT_FALSE(far_too_deep.has_value());
    EXPECT_EQ(far_too_deep.error().description, "arrays and objects nested deeper than 4096 levels");
}

TEST(ReadContactResponse, RejectsBodiesThatAreNotOneJsonValue) {
    using namespace std::string_literals;
    expect_rejected<ContactResponse>({
        {"", "empty body"},
        {" \r\n\t ", "empty body"},
        {R"({"message":"a"} {"message":"a"})", "trailing characters after the JSON value"},
        {R"({"message":"a"}x)", "trailing characters after the JSON value"},
        {R"({"message":"a"}//)", "trailing characters after the JSON value"},
        {"{\"message\":\"a\"}\f", "trailing characters after the JSON value"},
        {"{\"message\":\"a\"}\0"s, "trailing characters after the JSON value"},
        {"\v{\"message\":\"a\"}", "invalid JSON: syntax error"},
        {"\xc2\xa0{\"message\":\"a\"}", "invalid JSON: syntax error"},
        {"\xef\xbb\xbf{\"message\":\"a\"}", "invalid JSON: syntax error"},
        {R"({"message":"a")", "unexpected end of body"},
        {R"({"message":"a)", "field `message`: unexpected end of body"},
        {R"({"message":})", "field `message`: invalid JSON: syntax error"},
        {R"({"message":"a",})", "invalid JSON: syntax error"},
        {R"({'message':'a'})", "invalid JSON: syntax error"},
        {R"({message:"a"})", "invalid JSON: syntax error"},
        {R"({"message":"a"/*c*/})", "invalid JSON: syntax error"},
        {R"({"message":"a","x":[1,})", "invalid JSON: syntax error"},
        {R"({"message":"a","x":{"y"}})", "invalid JSON: syntax error"},
        {R"({"message":"a","x":01})", "invalid JSON: syntax error"},
        {R"({"message":"a","x":NaN})", "invalid JSON: syntax error"},
        {R"("message")", "expected ContactResponse as a JSON object or array, found a string"},
        {"42", "expected ContactResponse as a JSON object or array, found a number"},
        {"null", "expected ContactResponse as a JSON object or array, found null"},
        {"true", "expected ContactResponse as a JSON object or array, found a boolean"},
        {"{}", "missing field `message`"},
        {"[[]]", "field `message`: expected a string, found an array"},
        {R"(["a","b"])", "array form of ContactResponse holds more values than the record has members"},
    });
}

TEST(ReadContactResponse, RejectsStringsThatAreNotValidJsonText) {
    const std::string_view faults[] = {
        "a\x01" "b", "a\tb", "a\nb", "a\x1f" "b", R"(\x41)", R"(\U0041)", R"(\u12G4)", R"(\u12)", R"(\')",
        R"(\ud800)", R"(\udc00)", R"(\ud800\u0041)", R"(\ud800x)", "\xff", "\xc0\x80", "\xe0\x80\x80",
        "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80",
    };
    for (const std::string_view fault : faults) {
        SCOPED_TRACE(fault);
        for (const std::string& body : {R"({"message":")" + std::string(fault) + "\"}",
                                        R"({"x":[")" + std::string(fault) + R"("],"message":"a"})",
                                        R"({")" + std::string(fault) + R"(":1,"message":"a"})"}) {
            const auto read_back = read<ContactResponse>(body);
            ASSERT_FALSE(read_back.has_value()) << body;
            EXPECT_TRUE(read_back.error().description.starts_with("invalid JSON: ") ||
                        read_back.error().description.starts_with("field `message`: invalid JSON: "))
                << read_back.error().description;
        }
    }
}

TEST(ReadApiError, NeedsBothMembers) {
    const auto error = read<ApiError>(R"({"error":"Note not found","code":"NOT_FOUND","status":404})");
    ASSERT_TRUE(error.has_value()) << error.error().to_string();
    EXPECT_EQ(*error, (ApiError{.error = "Note not found", .code = "NOT_FOUND"}));

    const auto without_code = read<ApiError>(R"({"error":"boom"})");
    ASSERT_FALSE(without_code.has_value());
    EXPECT_EQ(without_code.error().to_string(), "missing field `code` at line 1 column 16");
}

TEST(ReadCreateNoteResponse, DeletionTokenIsOptional) {
    const struct {
        std::string_view body;
        CreateNoteResponse expected;
    } cases[] = {
        {R"({"id":"abc"})", {.id = "abc", .deletion_token = std::nullopt}},
        {R"({"id":"abc","deletion_token":null})", {.id = "abc", .deletion_token = std::nullopt}},
        {R"({"deletion_token":"","id":""})", {.id = "", .deletion_token = ""}},
        {R"(["abc","tok"])", {.id = "abc", .deletion_token = "tok"}},
        {R"(["abc",null])", {.id = "abc", .deletion_token = std::nullopt}},
    };
    for (const auto& [body, expected] : cases) {
        SCOPED_TRACE(body);
        const auto response = read<CreateNoteResponse>(body);
        ASSERT_TRUE(response.has_value()) << response.error().to_string();
        EXPECT_EQ(*response, expected);
    }
    expect_rejected<CreateNoteResponse>({
        {R"({"deletion_token":"tok"})", "missing field `id`"},
        {R"({"id":null})", "field `id`: expected a string, found null"},
        {R"({"id":"a","deletion_token":1})", "field `deletion_token`: expected a string or null, found a number"},
        {R"(["abc"])", "missing field `deletion_token`"},
    });
}

// The reference service reads the request records with the same rules.
TEST(ReadRequests, AcceptsWhatTheClientWrites) {
    const auto create = read<CreateNoteRequest>(
        R"({"max_views":-1,"content_type":{"plaintext":null},"nonce":"n","salt":"s","encrypted_content":"e",)"
        R"("expires_in_days":4294967295})");
    ASSERT_TRUE(create.has_value()) << create.error().to_string();
    EXPECT_EQ(*create, (CreateNoteRequest{.encrypted_content = "e",
                                          .salt = "s",
                                          .nonce = "n",
                                          .content_type = ContentType::Plaintext,
                                          .expires_in_days = 4294967295U,
                                          .max_views = -1}));

    const auto report = read<AbuseReportRequest>(R"({"note_ids":["a","\u0062",""],"reason":"r"})");
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_EQ(*report, (AbuseReportRequest{
                           .note_ids = {"a", "b", ""}, .reason = "r", .description = std::nullopt, .reporter_email = std::nullopt}));

    const auto empty_list = read<AbuseReportRequest>(R"([[],"r",null,"me@example.org"])");
    ASSERT_TRUE(empty_list.has_value()) << empty_list.error().to_string();
    EXPECT_EQ(*empty_list, (AbuseReportRequest{
                               .note_ids = {}, .reason = "r", .description = std::nullopt, .reporter_email = "me@example.org"}));
}

// Reading a body that the reader may take gives the same record or error as reading a view of it;
// the longest unescaped text takes the body's storage only when it is most of the body.
TEST(ReadTakingBody, MatchesTheViewReadAndTakesTheBodyOnlyForAnUnbrokenRunThatIsMostOfIt) {
    const std::string content(100000, 'Q');
    const std::string escaped_content = content.substr(0, 50000) + R"(\/)" + content.substr(50000);
    struct Case {
        std::string name;
        std::string body;
        bool takes_body;
    };
    const std::vector<Case> cases = {
        {"object form", R"({"encrypted_content":")" + content + R"(","salt":"s","nonce":"n","content_type":"markdown"})",
         true},
        {"array form", R"([")" + content + R"(","s","n","plaintext",7,null])", true},
        {"content after the others", R"({"salt":"s","nonce":"n","content_type":"markdown","encrypted_content":")" +
                                         content + R"("})",
         true},
        {"an escape in the middle", R"({"encrypted_content":")" + escaped_content +
                                        R"(","salt":"s","nonce":"n","content_type":"markdown"})",
         false},
        {"an escape first", R"({"encrypted_content":"\u0051)" + content +
                                R"(","salt":"s","nonce":"n","content_type":"markdown"})",
         false},
        {"an escape last", R"({"encrypted_content":")" + content +
                               R"(\u0051","salt":"s","nonce":"n","content_type":"markdown"})",
         false},
        {"the body mostly a skipped member", R"({"encrypted_content":"e","salt":"s","nonce":"n",)"
                                                       R"("content_type":"markdown","padding":")" +
                                                           content + R"("})",
         false},
        {"an invalid body", R"({"encrypted_content":")" + content + R"(","salt":"s","nonce":1})", false},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const auto viewed = read<CreateNoteRequest>(one.body);
        std::string owned = one.body;
        const char* const storage = owned.data();
        const auto taken = read_taking_body<CreateNoteRequest>(std::move(owned));
        ASSERT_EQ(taken.has_value(), viewed.has_value());
        if (!viewed) {
            EXPECT_EQ(taken.error().to_string(), viewed.error().to_string());
            continue;
        }
        EXPECT_EQ(*taken, *viewed);
        EXPECT_EQ(taken->encrypted_content.data() == storage, one.takes_body);
    }
}

TEST(ReadRequests, RejectsWrongIntegersAndLists) {
    const std::string create_prefix = R"({"encrypted_content":"e","salt":"s","nonce":"n","content_type":"markdown",)";
    const auto expiry = [&](std::string_view value) {
        return create_prefix + R"("expires_in_days":)" + std::string(value) + R"(,"max_views":null})";
    };
    for (const auto& [value, days] : {std::pair{"0", 0U}, {"-0", 0U}, {"4294967295", 4294967295U}}) {
        const auto create = read<CreateNoteRequest>(expiry(value));
        ASSERT_TRUE(create.has_value()) << create.error().to_string();
        EXPECT_EQ(create->expires_in_days, days);
    }
    const std::string u32 = "field `expires_in_days`: expected an unsigned 32-bit integer or null, found ";
    expect_rejected<CreateNoteRequest>({
        {expiry("4294967296"), u32 + "a number out of its range"},
        {expiry("-1"), u32 + "a number out of its range"},
        {expiry("7.5"), u32 + "a number with a fraction or exponent"},
    });

    const std::string list = "field `note_ids`: expected a list of strings, found ";
    const std::string element = "field `note_ids`: expected a string as list element, found ";
    expect_rejected<AbuseReportRequest>({
        {R"({"note_ids":"a","reason":"r"})", list + "a string"},
        {R"({"note_ids":null,"reason":"r"})", list + "null"},
        {R"({"note_ids":{},"reason":"r"})", list + "an object"},
        {R"({"note_ids":["a",1],"reason":"r"})", element + "a number"},
        {R"({"note_ids":["a",null],"reason":"r"})", element + "null"},
        {R"({"note_ids":[["a"]],"reason":"r"})", element + "an array"},
        {R"({"note_ids":[{}],"reason":"r"})", element + "an object"},
        {R"({"note_ids":["a"]})", "missing field `reason`"},
    });
}

TEST(DecodeErrorPosition, CountsLinesAndColumnsFromOne) {
    const struct {
        std::string_view body;
        std::string_view error;
    } cases[] = {
        {"", "empty body at line 1 column 1"},
        {"\n\n", "empty body at line 3 column 1"},
        {"{\n  \"message\": \"a\",\n  \"message\": \"b\"\n}", "duplicate field `message` at line 3 column 11"},
        {"{\n  \"x\": 1\n}", "missing field `message` at line 3 column 1"},
        {"{\"message\": \"a\"}\n\n  x", "trailing characters after the JSON value at line 3 column 3"},
        {"{\"message\":\n  7}", "field `message`: expected a string, found a number at line 2 column 4"},
        {"[\r\n\"a\",\r\n\"b\"]", "array form of ContactResponse holds more values than the record has members at line 3 column 3"},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(body);
        const auto response = read<ContactResponse>(body);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().to_string(), error);
    }
}
}  // namespace
}  // namespace quillbox::models
