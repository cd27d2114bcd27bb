#include <quillbox/app/models.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace quillbox::models {
namespace {

struct WriteCase {
    const char* name;
    std::string written;
    std::string expected;
};

void expect_written(std::span<const WriteCase> cases) {
    for (const auto& [name, written, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(written, expected);
    }
}

TEST(Write, CreateNoteRequest) {
    const WriteCase cases[] = {
        {"no expiry and no view limit: both present as null, in table order",
         write(CreateNoteRequest{.encrypted_content = "Y2lwaGVy",
                                 .salt = "c2FsdA==",
                                 .nonce = "bm9uY2U=",
                                 .content_type = ContentType::Markdown,
                                 .expires_in_days = std::nullopt,
                                 .max_views = std::nullopt}),
         R"({"encrypted_content":"Y2lwaGVy","salt":"c2FsdA==","nonce":"bm9uY2U=","content_type":"markdown","expires_in_days":null,"max_views":null})"},
        {"largest expiry in full, negative view limit with its sign",
         write(CreateNoteRequest{.encrypted_content = "",
                                 .salt = "",
                                 .nonce = "",
                                 .content_type = ContentType::Plaintext,
                                 .expires_in_days = 4294967295U,
                                 .max_views = -5}),
         R"({"encrypted_content":"","salt":"","nonce":"","content_type":"plaintext","expires_in_days":4294967295,"max_views":-5})"},
        {"zero and the smallest view limit",
         write(CreateNoteRequest{.encrypted_content = "",
                                 .salt = "",
                                 .nonce = "",
                                 .content_type = ContentType::Markdown,
                                 .expires_in_days = 0U,
                                 .max_views = std::numeric_limits<std::int32_t>::min()}),
         R"({"encrypted_content":"","salt":"","nonce":"","content_type":"markdown","expires_in_days":0,"max_views":-2147483648})"},
    };
    expect_written(cases);
}

TEST(Write, AbuseReportRequest) {
    const WriteCase cases[] = {
        {"one note, no description, no email",
         write(AbuseReportRequest{
             .note_ids = {"abc123"}, .reason = "spam", .description = std::nullopt, .reporter_email = std::nullopt}),
         R"({"note_ids":["abc123"],"reason":"spam","description":null,"reporter_email":null})"},
        {"several notes, every member set",
         write(AbuseReportRequest{.note_ids = {"a", "b\"", "c"},
                                  .reason = "illegal",
                                  .description = "see\nbelow",
                                  .reporter_email = "me@example.org"}),
         R"({"note_ids":["a","b\"","c"],"reason":"illegal","description":"see\nbelow","reporter_email":"me@example.org"})"},
        {"an empty list and empty texts",
         write(AbuseReportRequest{.note_ids = {}, .reason = "", .description = "", .reporter_email = ""}),
         R"({"note_ids":[],"reason":"","description":"","reporter_email":""})"},
    };
    expect_written(cases);
}

TEST(Write, OtherRequests) {
    const WriteCase cases[] = {
        {"contact: line break escaped, letters raw, quotation mark escaped",
         write(ContactRequest{.name = "J\xc3\xb6rg",
                              .email = "j@example.org",
                              .subject = "a \"quoted\" subject",
                              .message = "Gr\xc3\xbc\xc3\x9f" "e\nund Tsch\xc3\xbc\xc3\x9f"}),
         "{\"name\":\"J\xc3\xb6rg\",\"email\":\"j@example.org\",\"subject\":\"a \\\"quoted\\\" subject\","
         "\"message\":\"Gr\xc3\xbc\xc3\x9f" "e\\nund Tsch\xc3\xbc\xc3\x9f\"}"},
        {"deletion with an empty token", write(DeleteNoteRequest{}), R"({"deletion_token":""})"},
        {"deletion token written verbatim", write(DeleteNoteRequest{.deletion_token = "t/k+="}),
         R"({"deletion_token":"t/k+="})"},
    };
    expect_written(cases);
}

// The reference service writes the response records by the same rules.
TEST(Write, Responses) {
    const WriteCase cases[] = {
        {"note with every optional member set and extreme integers",
         write(NoteResponse{.id = "n1",
                            .encrypted_content = "ZW5j",
                            .salt = "c2FsdA==",
                            .nonce = "bm9uY2U=",
                            .content_type = ContentType::Plaintext,
                            .created_at = std::numeric_limits<std::int64_t>::min(),
                            .expires_at = std::numeric_limits<std::int64_t>::max(),
                            .view_count = 0,
                            .max_views = 2147483647,
                            .image_token = "img",
                            .image_token_expires = -1,
                            .deletable = true}),
         R"({"id":"n1","encrypted_content":"ZW5j","salt":"c2FsdA==","nonce":"bm9uY2U=","content_type":"plaintext",)"
         R"("created_at":-9223372036854775808,"expires_at":9223372036854775807,"view_count":0,"max_views":2147483647,)"
         R"("image_token":"img","image_token_expires":-1,"deletable":true})"},
        {"note without optional members",
         write(NoteResponse{.id = "n2",
                            .encrypted_content = "",
                            .salt = "",
                            .nonce = "",
                            .content_type = ContentType::Markdown,
                            .created_at = 1700000000,
                            .expires_at = std::nullopt,
                            .view_count = 7,
                            .max_views = std::nullopt,
                            .image_token = "",
                            .image_token_expires = 42,
                            .deletable = false}),
         R"({"id":"n2","encrypted_content":"","salt":"","nonce":"","content_type":"markdown","created_at":1700000000,)"
         R"("expires_at":null,"view_count":7,"max_views":null,"image_token":"","image_token_expires":42,"deletable":false})"},
        {"created note with a deletion token", write(CreateNoteResponse{.id = "x", .deletion_token = "tok"}),
         R"({"id":"x","deletion_token":"tok"})"},
        {"created note without a deletion token", write(CreateNoteResponse{.id = "x", .deletion_token = std::nullopt}),
         R"({"id":"x","deletion_token":null})"},
        {"abuse report response", write(AbuseReportResponse{.id = "r1", .message = "Thanks"}),
         R"({"id":"r1","message":"Thanks"})"},
        {"contact response", write(ContactResponse{.message = "Sent\t!"}), R"({"message":"Sent\t!"})"},
        {"error", write(ApiError{.error = "Not found", .code = "NOT_FOUND"}),
         R"({"error":"Not found","code":"NOT_FOUND"})"},
    };
    expect_written(cases);
}

TEST(ContentTypeWire, NamesAreLowerCase) {
    EXPECT_EQ(to_wire(ContentType::Markdown), "markdown");
    EXPECT_EQ(to_wire(ContentType::Plaintext), "plaintext");
}

}  // namespace
}  // namespace quillbox::models
