#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "../service_fixture.hpp"

namespace quillbox::server::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Seconds in one day, used to turn expires_in_days into the expected expires_at.
constexpr std::int64_t kDay = 86'400;

// True when every character is an ASCII letter, digit, '-' or '_'. An empty string also passes,
// which is why callers check emptiness separately where it matters.
bool is_url_safe(const std::string& text) {
    return std::ranges::all_of(text, [](char character) {
        return std::isalnum(static_cast<unsigned char>(character)) || character == '-' || character == '_';
    });
}

// Fetches the note through the API, which uses up one view, and fails the check unless the status
// is 200. A body that does not parse as a NoteResponse throws with the parse error and the raw
// body.
models::NoteResponse view(const RunningService& service, const std::string& id) {
    const Answer answer = send(service, "GET", "/api/v1/notes/" + id);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto note = models::read<models::NoteResponse>(answer.body);
    if (!note) throw std::runtime_error(note.error().to_string() + " in " + answer.body);
    return *note;
}

// Sends raw bytes on a new loopback connection and returns whatever comes back until the peer closes
// or stays silent for two seconds.
std::string raw_exchange(int port, const std::string& request) {
    // The two-second SO_RCVTIMEO makes a blocking read return an error after silence, which ends
    // the loop instead of hanging on a kept-alive connection.
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{2, 0};
    setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string received;
    // If connecting or writing the whole request fails, nothing is read and the empty string comes
    // back, which the callers' substring checks then reject.
    if (connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        write(socket_fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t count = 0;
        while ((count = read(socket_fd, buffer, sizeof(buffer))) > 0) {
            // The loop stops once the headers have ended and a '}' has arrived, which fits the
            // JSON error bodies. Answers with no '}' are read until the peer closes or the timeout
            // fires.
            received.append(buffer, static_cast<std::size_t>(count));
            // One answer is enough; the connection may stay open for more.
            if (received.find("\r\n\r\n") != std::string::npos && received.find("}") != std::string::npos) break;
        }
    }
    close(socket_fd);
    return received;
}

// A fresh RunningService per test, so the counts, clock and log lines of one test never reach
// another.
class ServiceTest : public ::testing::Test {
protected:
    RunningService service;
};

TEST_F(ServiceTest, CreatedNoteIsServedWithAllTwelveMembers) {
    const auto content = valid_note(7, 3);
    const auto created = create(service, content);
    // 22 base64url characters carry 132 bits, the fewest that hold 128.
    EXPECT_EQ(created.id.size(), 22u);  // 128 bits
    EXPECT_TRUE(is_url_safe(created.id)) << created.id;
    ASSERT_TRUE(created.deletion_token.has_value());
    // 43 characters carry 258 bits, the fewest that hold 256.
    EXPECT_EQ(created.deletion_token->size(), 43u);  // 256 bits
    EXPECT_TRUE(is_url_safe(*created.deletion_token));

    // Moving the clock a minute past creation separates the view time from created_at, so the
    // image token expiry below shows it is counted from the view.
    service.now += 60;
    const auto first = view(service, created.id);
    EXPECT_EQ(first.id, created.id);
    EXPECT_EQ(first.encrypted_content, content.encrypted_content);
    EXPECT_EQ(first.salt, content.salt);
    EXPECT_EQ(first.nonce, content.nonce);
    EXPECT_EQ(first.content_type, models::ContentType::Plaintext);
    EXPECT_EQ(first.created_at, kStartTime);
    EXPECT_EQ(first.expires_at, kStartTime + 7 * kDay);
    EXPECT_EQ(first.view_count, 1);
    EXPECT_EQ(first.max_views, 3);
    // The image token lasts 300 seconds from the moment of the view that issued it.
    EXPECT_EQ(first.image_token_expires, kStartTime + 60 + 300);
    EXPECT_TRUE(is_url_safe(first.image_token));
    EXPECT_GE(first.image_token.size(), 22u);
    EXPECT_TRUE(first.deletable);

    const auto second = view(service, created.id);
    EXPECT_EQ(second.view_count, 2);
    // Each view issues a new image token rather than reusing the previous one.
    EXPECT_NE(second.image_token, first.image_token);
}

TEST_F(ServiceTest, NoteWithoutLimitsHasNullExpiryAndViewLimit) {
    const auto created = create(service, valid_note());
    const Answer answer = send(service, "GET", "/api/v1/notes/" + created.id);
    EXPECT_THAT(answer.body, AllOf(HasSubstr(R"("expires_at":null)"), HasSubstr(R"("max_views":null)")));
}

// Ids and deletion tokens share one set, so the check also fails if any id ever equals any token.
TEST_F(ServiceTest, IdsAndTokensAreDistinct) {
    std::set<std::string> seen;
    for (int index = 0; index < 20; ++index) {
        const auto created = create(service, valid_note());
        EXPECT_TRUE(seen.insert(created.id).second);
        EXPECT_TRUE(seen.insert(*created.deletion_token).second);
    }
}

// Rejected create requests: how the body is broken and the code that names it.
struct CreateRejection {
    const char* name;
    std::function<std::string()> body;
    const char* code;
};

// Serialises valid_note() after one change, so each case differs from an accepted note in a single
// field.
std::string with(const std::function<void(models::CreateNoteRequest&)>& change) {
    auto note = valid_note();
    change(note);
    return models::write(note);
}

// One service for a whole table of refusals, which change nothing.
template <typename Case>
class SharedServiceTest : public ::testing::TestWithParam<Case> {
protected:
    // SetUpTestSuite runs once for each concrete suite. Each specialisation has its own static
    // shared, so the create and route tables do not share a service.
    static void SetUpTestSuite() { shared = new RunningService(); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    static inline RunningService* shared = nullptr;
};

class CreateRejectionTest : public SharedServiceTest<CreateRejection> {};

TEST_P(CreateRejectionTest, AnswersBadRequestWithItsCode) {
    const Answer answer = send(*shared, "POST", "/api/v1/notes", GetParam().body());
    EXPECT_EQ(error_code(answer, 400), GetParam().code);
}

// The serialised valid note is the base for the text-level cases that truncate it, append to it or
// rewrite parts with regex_replace.
const std::string kValidBody = models::write(valid_note());

INSTANTIATE_TEST_SUITE_P(
    Table, CreateRejectionTest,
    ::testing::Values(
        CreateRejection{"empty_body", [] { return std::string(); }, "INVALID_BODY"},
        CreateRejection{"not_json", [] { return std::string("encrypted_content=abc"); }, "INVALID_BODY"},
        CreateRejection{"truncated", [] { return kValidBody.substr(0, kValidBody.size() - 1); }, "INVALID_BODY"},
        CreateRejection{"array_of_wrong_length", [] { return std::string(R"(["a","b"])"); }, "INVALID_BODY"},
        CreateRejection{"missing_salt", [] { return std::string(R"({"encrypted_content":"AAAAAAAAAAAAAAAAAAAAAA==",)"
                                                               R"("nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
                                                               R"("content_type":"markdown"})"); },
                        "INVALID_BODY"},
        CreateRejection{"capitalised_content_type",
                        [] { return std::regex_replace(kValidBody, std::regex("plaintext"), "Plaintext"); }, "INVALID_BODY"},
        CreateRejection{"fractional_views",
                        [] { return std::regex_replace(kValidBody, std::regex(R"("max_views":null)"), R"("max_views":1.0)"); },
                        "INVALID_BODY"},
        CreateRejection{"trailing_value", [] { return kValidBody + "{}"; }, "INVALID_BODY"},
        CreateRejection{"expiry_0", [] { return with([](auto& note) { note.expires_in_days = 0; }); }, "INVALID_EXPIRY"},
        CreateRejection{"expiry_2", [] { return with([](auto& note) { note.expires_in_days = 2; }); }, "INVALID_EXPIRY"},
        CreateRejection{"expiry_31", [] { return with([](auto& note) { note.expires_in_days = 31; }); }, "INVALID_EXPIRY"},
        CreateRejection{"views_0", [] { return with([](auto& note) { note.max_views = 0; }); }, "INVALID_MAX_VIEWS"},
        CreateRejection{"views_2", [] { return with([](auto& note) { note.max_views = 2; }); }, "INVALID_MAX_VIEWS"},
        CreateRejection{"views_negative", [] { return with([](auto& note) { note.max_views = -1; }); }, "INVALID_MAX_VIEWS"},
        CreateRejection{"salt_url_safe_alphabet",
                        [] { return with([](auto& note) { note.salt = "-_-_-_-_-_-_-_-_-_-_-w=="; }); }, "INVALID_BASE64"},
        CreateRejection{"salt_without_padding",
                        [] { return with([](auto& note) { note.salt = "AAAAAAAAAAAAAAAAAAAAAA"; }); }, "INVALID_BASE64"},
        CreateRejection{"salt_with_line_break",
                        [] { return with([](auto& note) { note.salt = "AAAAAAAAAAAA\nAAAAAAAAAA=="; }); }, "INVALID_BASE64"},
        CreateRejection{"nonce_with_space",
                        [] { return with([](auto& note) { note.nonce = "AAAAAAAAAAAAAAAA AAAAAAAAAAAAAAA"; }); },
                        "INVALID_BASE64"},
        CreateRejection{"content_trailing_bits",
                        [] { return with([](auto& note) { note.encrypted_content = base64_of_size(20, 0) + "QR=="; }); },
                        "INVALID_BASE64"},
        CreateRejection{"content_non_ascii",
                        [] { return with([](auto& note) { note.encrypted_content = "AAAA\xc3\xa9" "AA"; }); },
                        "INVALID_BASE64"},
        CreateRejection{"salt_15_bytes", [] { return with([](auto& note) { note.salt = base64_of_size(15); }); },
                        "INVALID_SALT"},
        CreateRejection{"salt_17_bytes", [] { return with([](auto& note) { note.salt = base64_of_size(17); }); },
                        "INVALID_SALT"},
        CreateRejection{"nonce_23_bytes", [] { return with([](auto& note) { note.nonce = base64_of_size(23); }); },
                        "INVALID_NONCE"},
        CreateRejection{"nonce_12_bytes", [] { return with([](auto& note) { note.nonce = base64_of_size(12); }); },
                        "INVALID_NONCE"},
        CreateRejection{"content_15_bytes",
                        [] { return with([](auto& note) { note.encrypted_content = base64_of_size(15); }); },
                        "INVALID_CONTENT"},
        CreateRejection{"content_empty", [] { return with([](auto& note) { note.encrypted_content.clear(); }); },
                        "INVALID_CONTENT"}),
    [](const ::testing::TestParamInfo<CreateRejection>& param_info) { return std::string(param_info.param.name); });

// Every lifetime, including none, crossed with every view limit, including none, is 20 creations.
// The third argument, 16, sits just above the 15 the rejection table refuses for content.
TEST_F(ServiceTest, AcceptsEveryAllowedLifetimeAndTheShortestSealedContent) {
    for (std::optional<std::uint32_t> days : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(1),
                                              std::optional<std::uint32_t>(3), std::optional<std::uint32_t>(7),
                                              std::optional<std::uint32_t>(30)}) {
        for (std::optional<std::int32_t> views : {std::optional<std::int32_t>(), std::optional<std::int32_t>(1),
                                                  std::optional<std::int32_t>(3), std::optional<std::int32_t>(5)}) {
            EXPECT_NO_THROW(create(service, valid_note(days, views, 16)));
        }
    }
}

TEST_F(ServiceTest, EachNoteIsViewableExactlyAsOftenAsItsLimit) {
    for (int limit : {1, 3, 5}) {
        const auto created = create(service, valid_note(std::nullopt, limit));
        // Each of the allowed views reports its running count, and the two extra views after the
        // limit both answer 410 NOTE_GONE, so a used-up note stays gone.
        for (int count = 1; count <= limit; ++count) EXPECT_EQ(view(service, created.id).view_count, count);
        for (int extra = 0; extra < 2; ++extra) {
            EXPECT_EQ(error_code(send(service, "GET", "/api/v1/notes/" + created.id), 410), "NOTE_GONE");
        }
    }
    const auto unlimited = create(service, valid_note());
    for (int count = 1; count <= 12; ++count) EXPECT_EQ(view(service, unlimited.id).view_count, count);
}

TEST_F(ServiceTest, NotesExpireAtTheEndOfTheirLifetime) {
    for (std::uint32_t days : {1u, 3u, 7u, 30u}) {
        // The clock is reset before each creation so every lifetime is measured from kStartTime.
        service.now = kStartTime;
        const auto created = create(service, valid_note(days));
        // One second before the end the note is still served and reports its exact expiry; at the
        // end instant it is gone.
        service.now = kStartTime + days * kDay - 1;
        EXPECT_EQ(view(service, created.id).expires_at, kStartTime + days * kDay);
        service.now = kStartTime + days * kDay;
        EXPECT_EQ(error_code(send(service, "GET", "/api/v1/notes/" + created.id), 410), "NOTE_GONE");
        // Asking twice shows that the first refusal did not turn the note into a 404.
        EXPECT_EQ(error_code(send(service, "GET", "/api/v1/notes/" + created.id), 410), "NOTE_GONE");
    }
}

TEST_F(ServiceTest, HeadNeitherServesNorCountsAView) {
    // With one allowed view, a HEAD that counted would make the following GET fail, so the
    // successful GET with count 1 proves it did not.
    const auto created = create(service, valid_note(std::nullopt, 1));
    const Answer head = send(service, "HEAD", "/api/v1/notes/" + created.id);
    EXPECT_EQ(head.status, 405);
    EXPECT_EQ(view(service, created.id).view_count, 1);
}

TEST_F(ServiceTest, DeletionNeedsTheNotesToken) {
    const auto created = create(service, valid_note());
    const std::string path = "/api/v1/notes/" + created.id;
    auto body = [](std::string token) { return models::write(models::DeleteNoteRequest{std::move(token)}); };
    std::string wrong = *created.deletion_token;
    // Flipping only the last character keeps the length and alphabet of a real token while making
    // it wrong.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';

    EXPECT_EQ(error_code(send(service, "DELETE", path, body(wrong)), 401), "INVALID_TOKEN");
    EXPECT_EQ(error_code(send(service, "DELETE", path, body("")), 401), "INVALID_TOKEN");
    EXPECT_EQ(error_code(send(service, "DELETE", path, body(*created.deletion_token + "x")), 401), "INVALID_TOKEN");
    // A token that is too short to be one is a malformed body (400), unlike a well-formed wrong
    // token (401).
    EXPECT_EQ(error_code(send(service, "DELETE", path, std::string(R"({"token":"x"})")), 400), "INVALID_BODY");
    EXPECT_EQ(error_code(send(service, "DELETE", path, std::nullopt), 400), "INVALID_BODY");
    // Being able to view it with count 1 shows that no refused deletion removed or counted the
    // note.
    EXPECT_EQ(view(service, created.id).view_count, 1);  // the refusals left it alone

    const Answer deleted = send(service, "DELETE", path, body(*created.deletion_token));
    EXPECT_EQ(deleted.status, 204);
    EXPECT_TRUE(deleted.body.empty());
    // A deleted note answers 404, unlike an expired or used-up one, which answers 410.
    EXPECT_EQ(error_code(send(service, "GET", path), 404), "NOTE_NOT_FOUND");
    EXPECT_EQ(error_code(send(service, "DELETE", path, body(*created.deletion_token)), 404), "NOTE_NOT_FOUND");
}

TEST_F(ServiceTest, KeepsOnlyAHashOfTheDeletionToken) {
    const auto created = create(service, valid_note());
    sqlite3* connection = nullptr;
    // The database is opened read-only and read directly, bypassing the service, to see exactly
    // what was stored.
    ASSERT_EQ(sqlite3_open_v2((service.directory() / "notes.db").c_str(), &connection, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(connection, "SELECT deletion_token_hash FROM notes WHERE id = ?1", -1, &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(statement, 1, created.id.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const auto* stored = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
    const std::vector<std::uint8_t> stored_hash(stored, stored + sqlite3_column_bytes(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    const TokenHash expected = hash_token(*created.deletion_token);
    // The stored blob must equal hash_token of the issued token byte for byte.
    EXPECT_EQ(stored_hash, std::vector<std::uint8_t>(expected.begin(), expected.end()));

    // The raw bytes of the database and its write-ahead log must not contain the token text
    // anywhere. A missing file reads as empty and passes.
    for (const char* file : {"notes.db", "notes.db-wal"}) {
        std::ifstream stream(service.directory() / file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        EXPECT_THAT(bytes, Not(HasSubstr(*created.deletion_token))) << file;
    }
}

struct RouteCase {
    const char* method;
    const char* path;
    int status;
    const char* code;
    // The Allow header of a 405 answer.
    const char* allow;
};

// "GET_api_v1_notes_405_3": readable, and unique by the index.
std::string test_name(const RouteCase& route, std::size_t index) {
    std::string name = std::string(route.method) + route.path + "_" + std::to_string(route.status) + "_" + std::to_string(index);
    std::ranges::replace_if(name, [](char character) { return !std::isalnum(static_cast<unsigned char>(character)); }, '_');
    return name;
}

class RouteTest : public SharedServiceTest<RouteCase> {};

TEST_P(RouteTest, AnswersWithAnApiError) {
    const auto& route = GetParam();
    // GET and OPTIONS go without a body and every other method sends "{}", so a 405 comes from the
    // method alone and not from a missing body.
    const bool has_body = std::string_view(route.method) != "GET" && std::string_view(route.method) != "OPTIONS";
    const Answer answer = send(*shared, route.method, route.path, has_body ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(error_code(answer, route.status), route.code);
    // Only 405 cases name an Allow value; for those exactly one Allow header must be present with
    // that list.
    if (route.allow != nullptr) {
        ASSERT_EQ(answer.headers.count("Allow"), 1u);
        EXPECT_EQ(answer.headers.find("Allow")->second, route.allow);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouteTest,
    ::testing::Values(RouteCase{"GET", "/favicon.ico", 404, "NOT_FOUND", nullptr},
                      RouteCase{"GET", "/api/v1/nothing", 404, "NOT_FOUND", nullptr},
                      RouteCase{"GET", "/api/v1/notes/", 404, "NOT_FOUND", nullptr},
                      RouteCase{"GET", "/api/v1/notes/a/b", 404, "NOT_FOUND", nullptr},
                      RouteCase{"POST", "/api/v2/notes", 404, "NOT_FOUND", nullptr},
                      RouteCase{"GET", "/api/v1/notes/unknown", 404, "NOTE_NOT_FOUND", nullptr},
                      RouteCase{"GET", "/api/v1/notes", 405, "METHOD_NOT_ALLOWED", "POST"},
                      RouteCase{"DELETE", "/api/v1/notes", 405, "METHOD_NOT_ALLOWED", "POST"},
                      RouteCase{"POST", "/api/v1/notes/some-id", 405, "METHOD_NOT_ALLOWED", "GET, DELETE"},
                      RouteCase{"PUT", "/api/v1/notes/some-id", 405, "METHOD_NOT_ALLOWED", "GET, DELETE"},
                      RouteCase{"PATCH", "/api/v1/notes/some-id", 405, "METHOD_NOT_ALLOWED", "GET, DELETE"},
                      RouteCase{"OPTIONS", "/api/v1/notes/some-id", 405, "METHOD_NOT_ALLOWED", "GET, DELETE"},
                      RouteCase{"GET", "/api/v1/reports", 405, "METHOD_NOT_ALLOWED", "POST"},
                      RouteCase{"DELETE", "/api/v1/contact", 405, "METHOD_NOT_ALLOWED", "POST"},
                      RouteCase{"POST", "/healthz", 405, "METHOD_NOT_ALLOWED", "GET, HEAD"},
                      RouteCase{"DELETE", "/readyz", 405, "METHOD_NOT_ALLOWED", "GET, HEAD"},
                      RouteCase{"GET", "/healthz/", 404, "NOT_FOUND", nullptr}),
    [](const ::testing::TestParamInfo<RouteCase>& param_info) { return test_name(param_info.param, param_info.index); });

TEST_F(ServiceTest, ReadinessFollowsTheDatabaseWhileHealthOnlyNeedsTheProcess) {
    struct Probe {
        const char* method;
        const char* path;
        int status;
        const char* body;
    };
    // SCOPED_TRACE tags any failure inside with the probe's method and path.
    const auto check = [&](const Probe& probe) {
        SCOPED_TRACE(std::string(probe.method) + " " + probe.path);
        const Answer answer = send(service, probe.method, probe.path);
        EXPECT_EQ(answer.status, probe.status);
        EXPECT_EQ(answer.body, probe.body);
    };
    for (const Probe& probe : {Probe{"GET", "/healthz", 200, R"({"status":"ok"})"},
                               Probe{"GET", "/readyz", 200, R"({"status":"ready"})"},
                               Probe{"GET", "/readyz?verbose=1", 200, R"({"status":"ready"})"},
                               Probe{"HEAD", "/healthz", 200, ""}, Probe{"HEAD", "/readyz", 200, ""}}) {
        check(probe);
    }

    // The file gone, the open connections still answer, but nothing written would last.
    std::filesystem::remove(service.directory() / "notes.db");
    check(Probe{"GET", "/healthz", 200, R"({"status":"ok"})"});
    check(Probe{"HEAD", "/readyz", 503, ""});
    const Answer unready = send(service, "GET", "/readyz");
    EXPECT_EQ(error_code(unready, 503), "DATABASE_UNAVAILABLE");
    ASSERT_EQ(unready.headers.count("Retry-After"), 1u);
    // The unready answer tells clients to retry after one second.
    EXPECT_EQ(unready.headers.find("Retry-After")->second, "1");
    // Eight is the number of requests this test has made, and the last of them is the unready GET
    // whose warning line must name the storage fault.
    const auto lines = service.log.wait_for_lines(8);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), AllOf(HasSubstr(" warning request "), HasSubstr("route=/readyz status=503"),
                                    HasSubstr("fault=\"storage: The database file was deleted")));
}

TEST(ProbeLimitTest, ProbesStayOpenToAnAddressOutOfMisses) {
    HttpLimits limits = roomy_limits();
    // One allowed miss per minute: the first unknown lookup gets its 404 and the second is refused
    // with 429.
    limits.miss_rate.per_minute = 1;
    RunningService service(limits);
    EXPECT_EQ(send(service, "GET", "/api/v1/notes/unknown").status, 404);
    ASSERT_EQ(send(service, "GET", "/api/v1/notes/unknown").status, 429);  // the misses are used up
    // Probes keep answering 200 for an address whose misses are used up, so the miss limit never
    // reaches them.
    for (int probe = 0; probe < 3; ++probe) {
        EXPECT_EQ(send(service, "GET", "/healthz").status, 200);
        EXPECT_EQ(send(service, "GET", "/readyz").status, 200);
    }
}

TEST_F(ServiceTest, ReportsAreCheckedAndAcknowledged) {
    auto body = [](std::vector<std::string> ids, std::string reason) {
        return models::write(models::AbuseReportRequest{std::move(ids), std::move(reason), "details", std::nullopt});
    };
    EXPECT_EQ(error_code(send(service, "POST", "/api/v1/reports", body({}, "spam")), 400), "NO_NOTE_IDS");
    EXPECT_EQ(error_code(send(service, "POST", "/api/v1/reports", body({"a", " "}, "spam")), 400), "BLANK_NOTE_ID");
    EXPECT_EQ(error_code(send(service, "POST", "/api/v1/reports", body({"a"}, "")), 400), "BLANK_REASON");
    // A reason made only of ASCII whitespace and UTF-8 encoded Unicode space characters counts as
    // blank.
    EXPECT_EQ(error_code(send(service, "POST", "/api/v1/reports", body({"a"}, " \t\xc2\xa0\xe2\x80\xa8")), 400),
              "BLANK_REASON");
    // A report missing its reason field is a malformed body, not a blank reason.
    EXPECT_EQ(error_code(send(service, "POST", "/api/v1/reports", std::string(R"({"note_ids":["a"]})")), 400),
              "INVALID_BODY");

    // Padding around a reason does not make it blank, and a report may name several notes.
    const Answer accepted = send(service, "POST", "/api/v1/reports", body({"a", "b"}, " spam "));
    ASSERT_EQ(accepted.status, 201) << accepted.body;
    auto response = models::read<models::AbuseReportResponse>(accepted.body);
    ASSERT_TRUE(response.has_value()) << accepted.body;
    EXPECT_TRUE(is_url_safe(response->id));
    EXPECT_FALSE(response->id.empty());
    EXPECT_FALSE(response->message.empty());
}

TEST_F(ServiceTest, ContactMessagesNeedEveryField) {
    const models::ContactRequest valid{"Ann", "ann@example.org", "Hi", "Hello"};
    // Member pointers let one loop blank each field in turn on a copy of the valid request.
    const std::pair<std::string models::ContactRequest::*, const char*> fields[] = {
        {&models::ContactRequest::name, "name"},
        {&models::ContactRequest::email, "email"},
        {&models::ContactRequest::subject, "subject"},
        {&models::ContactRequest::message, "message"},
    };
    for (const auto& [member, name] : fields) {
        models::ContactRequest blank = valid;
        blank.*member = "\n ";
        const Answer answer = send(service, "POST", "/api/v1/contact", models::write(blank));
        EXPECT_EQ(error_code(answer, 400), "BLANK_FIELD") << name;
        // The error body must name the field that was blank.
        EXPECT_THAT(answer.body, HasSubstr(name));
    }

    const Answer accepted = send(service, "POST", "/api/v1/contact", models::write(valid));
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    auto response = models::read<models::ContactResponse>(accepted.body);
    ASSERT_TRUE(response.has_value()) << accepted.body;
    EXPECT_FALSE(response->message.empty());
}

TEST(ServiceBodyLimitTest, RefusesBodiesOverTheLimit) {
    RunningService service(1024);
    // One byte over the 1024 limit is refused with 413 before the body is parsed.
    const Answer over = send(service, "POST", "/api/v1/notes", std::string(1025, ' '));
    EXPECT_EQ(error_code(over, 413), "PAYLOAD_TOO_LARGE");
    // At the limit the body is read, and refused only for what it says.
    const Answer at_limit = send(service, "POST", "/api/v1/notes", std::string(1024, ' '));
    EXPECT_EQ(error_code(at_limit, 400), "INVALID_BODY");
}

// The Expect: 100-continue request declares 5000 bytes against a 1024 limit and sends no body. The
// service must answer 413 directly and never invite the body with a 100 Continue.
TEST(ServiceBodyLimitTest, RefusesAnOversizedBodyBeforeItIsSent) {
    RunningService service(1024);
    const std::string answer = raw_exchange(service.port(),
                                            "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n"
                                            "Expect: 100-continue\r\n\r\n");
    EXPECT_THAT(answer, AllOf(HasSubstr("HTTP/1.1 413 "), HasSubstr("PAYLOAD_TOO_LARGE"), Not(HasSubstr("100 Continue"))));
}

TEST_F(ServiceTest, RefusesABodyWithoutALengthAtOnce) {
    // A POST with no Content-Length and no body must be refused with 411 straight away, without
    // waiting for a body that never comes.
    const std::string answer = raw_exchange(service.port(), "POST /api/v1/notes HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(answer, AllOf(HasSubstr("HTTP/1.1 411 "), HasSubstr("LENGTH_REQUIRED")));
}

// Pages are read and routed as the API is: the query is no part of the path, several Accept-Encoding
// lines make one list, If-None-Match revalidates, and a page takes GET and HEAD alone.
TEST_F(ServiceTest, ServesPagesByPathInTheEncodingAndValidatorTheRequestNames) {
    // Two Accept-Encoding lines, identity at q=0.5 and gzip, merge into one list, so gzip wins.
    // Connection: close lets raw_exchange read the page until the server closes.
    const std::string page = raw_exchange(service.port(), "GET /?from=link HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity;q=0.5\r\n"
                                                          "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(page, AllOf(HasSubstr("HTTP/1.1 200 "), HasSubstr("\r\nContent-Encoding: gzip\r\n")));
    const std::size_t etag_at = page.find("\r\nETag: ");
    ASSERT_NE(etag_at, std::string::npos) << page;
    // The ETag value runs from the end of its header name to the next CRLF.
    const std::size_t etag_start = etag_at + std::string_view("\r\nETag: ").size();
    const std::string etag = page.substr(etag_start, page.find("\r\n", etag_start) - etag_start);
    const std::string again = raw_exchange(service.port(), "GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nIf-None-Match: " + etag +
                                                               "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(again, HasSubstr("HTTP/1.1 304 "));
    // A page answers a POST with 405 and Allow: GET, HEAD.
    const std::string posted =
        raw_exchange(service.port(), "POST /view/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(posted, AllOf(HasSubstr("HTTP/1.1 405 "), HasSubstr("\r\nAllow: GET, HEAD\r\n")));
}

TEST_F(ServiceTest, LogsOneLinePerRequestWithoutIdsTokensOrBodies) {
    const auto created = create(service, valid_note());
    view(service, created.id);
    send(service, "DELETE", "/api/v1/notes/" + created.id, models::write(models::DeleteNoteRequest{"wrong-token"}));
    send(service, "DELETE", "/api/v1/notes/" + created.id, models::write(models::DeleteNoteRequest{*created.deletion_token}));
    send(service, "GET", "/no/such/route");

    // A line is written once its answer is out, so the last one may still be on its way.
    const auto lines = service.log.wait_for_lines(5);
    // Five requests were made, so exactly five lines are expected.
    ASSERT_EQ(lines.size(), 5u);
    // Group 1 captures method, route template and status. Routes appear as templates with {id} or
    // as '-' for an unmatched path, so no raw path reaches the log.
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info request (method=(GET|POST|DELETE) route=(/api/v1/notes|/api/v1/notes/\{id\}|-) status=\d{3}) duration_ms=\d+\.\d{3} bytes=\d+)");
    // Lines come in the order their answers finished writing, not necessarily the order of the requests.
    std::multiset<std::string> requests;
    for (const std::string& line : lines) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
        requests.insert(match[1].str());
        // No line may contain the note id, either token, the salt or the unmatched path.
        for (const std::string& secret : {created.id, *created.deletion_token, std::string("wrong-token"),
                                          valid_note().salt, std::string("/no/such/route")}) {
            EXPECT_THAT(line, Not(HasSubstr(secret)));
        }
    }
    // A multiset compares the five lines regardless of order while still requiring each one
    // exactly once, including the 401 and the 204 for the two deletions.
    EXPECT_EQ(requests, (std::multiset<std::string>{"method=POST route=/api/v1/notes status=201",
                                                     "method=GET route=/api/v1/notes/{id} status=200",
                                                     "method=DELETE route=/api/v1/notes/{id} status=401",
                                                     "method=DELETE route=/api/v1/notes/{id} status=204",
                                                     "method=GET route=- status=404"}));
}

}  // namespace
}  // namespace quillbox::server::test
