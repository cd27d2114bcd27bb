// The service client against a scripted HTTP peer on loopback: what it sends, byte for byte, and
// which message each kind of answer or failure turns into.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../peers/peers.hpp"
#include "client.hpp"
#include "client_test_support.hpp"

namespace quillbox::test {
namespace {

using namespace quillbox::peers;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

using Headers = std::vector<std::pair<std::string, std::string>>;

// --- Error answers -------------------------------------------------------------------------

struct ErrorAnswerCase {
    Endpoint endpoint;
    std::string entry;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const ErrorAnswerCase& c) { return out << c.endpoint << " " << c.entry; }

class ClientErrorAnswerTest : public ::testing::TestWithParam<ErrorAnswerCase> {
protected:
    ClientTestEnvironment environment_;
};

TEST_P(ClientErrorAnswerTest, BecomesServerErrorWithoutCause) {
    const ErrorAnswerCase& c = GetParam();
    ScriptedPeer peer("[" + c.entry + "]");
    ApiClient client(peer.origin(), kTestLimits);

    const Result<void> result = call(client, c.endpoint);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().cause(), nullptr);
}

constexpr std::string_view kApiError = R"({"error":"Service says no","code":"NOPE"})";
constexpr std::string_view kApiErrorWithoutCode = R"({"error":"Service says no"})";

INSTANTIATE_TEST_SUITE_P(
    SubstituteTexts, ClientErrorAnswerTest,
    ::testing::Values(
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(404, "<html>not json</html>"), "Server error (404 Not Found): Note not found"},
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(410, ""), "Server error (410 Gone): Note has expired or reached view limit"},
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(500, ""), "Server error (500 Internal Server Error): Unknown error"},
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(401, "nope"), "Server error (401 Unauthorized): Unknown error"},
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(403, ""), "Server error (403 Forbidden): Unknown error"},
        ErrorAnswerCase{Endpoint::DeleteNote, answer_entry(401, "not json"), "Server error (401 Unauthorized): Invalid deletion token"},
        ErrorAnswerCase{Endpoint::DeleteNote, answer_entry(403, "not json"), "Server error (403 Forbidden): Unknown error"},
        ErrorAnswerCase{Endpoint::DeleteNote, answer_entry(404, ""), "Server error (404 Not Found): Note not found or already deleted"},
        ErrorAnswerCase{Endpoint::DeleteNote, answer_entry(410, ""), "Server error (410 Gone): Unknown error"},
        ErrorAnswerCase{Endpoint::CreateNote, answer_entry(404, "not json"), "Server error (404 Not Found): Unknown error"},
        ErrorAnswerCase{Endpoint::CreateNote, answer_entry(401, ""), "Server error (401 Unauthorized): Unknown error"},
        ErrorAnswerCase{Endpoint::CreateNote, answer_entry(410, ""), "Server error (410 Gone): Unknown error"},
        ErrorAnswerCase{Endpoint::ReportAbuse, answer_entry(404, ""), "Server error (404 Not Found): Unknown error"},
        ErrorAnswerCase{Endpoint::ReportAbuse, answer_entry(410, ""), "Server error (410 Gone): Unknown error"},
        ErrorAnswerCase{Endpoint::Contact, answer_entry(401, ""), "Server error (401 Unauthorized): Unknown error"},
        ErrorAnswerCase{Endpoint::Contact, answer_entry(404, ""), "Server error (404 Not Found): Unknown error"}));

INSTANTIATE_TEST_SUITE_P(
    ServiceTexts, ClientErrorAnswerTest,
    ::testing::Values(
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(404, kApiError), "Server error (404 Not Found): Service says no"},
        ErrorAnswerCase{Endpoint::DeleteNote, answer_entry(401, kApiError), "Server error (401 Unauthorized): Service says no"},
        ErrorAnswerCase{Endpoint::CreateNote, answer_entry(500, kApiError), "Server error (500 Internal Server Error): Service says no"},
        ErrorAnswerCase{Endpoint::ReportAbuse, answer_entry(429, kApiError), "Server error (429 Too Many Requests): Service says no"},
        ErrorAnswerCase{Endpoint::Contact, answer_entry(503, kApiError), "Server error (503 Service Unavailable): Service says no"},
        // A status without a standard reason phrase.
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(599, ""), "Server error (599 <unknown status code>): Unknown error"},
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(418, kApiError), "Server error (418 <unknown status code>): Service says no"},
        // A 3xx without a Location is an answer, not a redirect.
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(300, kApiError), "Server error (300 Multiple Choices): Service says no"}));

INSTANTIATE_TEST_SUITE_P(
    UnreadableErrorBodies, ClientErrorAnswerTest,
    ::testing::Values(
        // An ApiError needs its code, although the code is never shown.
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(404, kApiErrorWithoutCode), "Server error (404 Not Found): Note not found"},
        ErrorAnswerCase{Endpoint::CreateNote, answer_entry(400, kApiErrorWithoutCode), "Server error (400 Bad Request): Unknown error"},
        // An error record that arrives cut short is not read, even where what came is readable.
        ErrorAnswerCase{Endpoint::DeleteNote, answer_entry(401, std::string(kApiError) + " ", "cut_body"), "Server error (401 Unauthorized): Invalid deletion token"},
        // The status alone decides: a success record in an error answer is not a success.
        ErrorAnswerCase{Endpoint::GetNote, answer_entry(404, kNoteResponseJson), "Server error (404 Not Found): Note not found"},
        ErrorAnswerCase{Endpoint::Contact, answer_entry(500, kContactResponseJson), "Server error (500 Internal Server Error): Unknown error"}));

// --- Success answers -----------------------------------------------------------------------

class ClientSuccessTest : public ::testing::Test {
protected:
    ClientTestEnvironment environment_;
};

TEST_F(ClientSuccessTest, EachMethodReadsItsRecord) {
    ScriptedPeer peer("[" + answer_entry(201, kCreateResponseJson) + "," + answer_entry(200, kNoteResponseJson) + "," +
                      answer_entry(200, kReportResponseJson) + "," + answer_entry(200, kContactResponseJson) + "]");
    ApiClient client(peer.origin(), kTestLimits);

    const auto created = client.create_note(sample_create_request());
    ASSERT_TRUE(created.has_value()) << describe(created.error());
    EXPECT_EQ(*created, (models::CreateNoteResponse{"abc123", "token-xyz"}));

    const auto note = client.get_note(kSampleNoteId);
    ASSERT_TRUE(note.has_value()) << describe(note.error());
    EXPECT_EQ(*note, sample_note_response());

    const auto report = client.report_abuse(sample_report_request());
    ASSERT_TRUE(report.has_value()) << describe(report.error());
    EXPECT_EQ(*report, (models::AbuseReportResponse{"report-1", "Thanks"}));

    const auto contact = client.contact(sample_contact_request());
    ASSERT_TRUE(contact.has_value()) << describe(contact.error());
    EXPECT_EQ(*contact, (models::ContactResponse{"Received"}));
}

TEST_F(ClientSuccessTest, DeleteSucceedsOnAnyTwoHundredWithoutLookingAtTheBody) {
    ScriptedPeer peer("[" + answer_entry(204, "") + "," + answer_entry(200, "not json") + "," +
                      answer_entry(200, kApiError, "cut_body") + "," + answer_entry(202, "never finished", "stall_body") + "]");
    // Success comes with the status: a body that never ends is not waited for, which shows as
    // returning long before the stall bound.
    const auto stall = std::chrono::seconds(30);
    ApiClient client(peer.origin(), {std::chrono::seconds(5), stall});
    const auto start = std::chrono::steady_clock::now();

    for (int attempt = 0; attempt < 4; ++attempt) {
        const Result<void> deleted = client.delete_note(kSampleNoteId, kSampleToken);
        EXPECT_TRUE(deleted.has_value()) << "attempt " << attempt << ": " << describe(deleted.error());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, stall / 2);
    EXPECT_THAT(peer.requests(), SizeIs(4));
}

struct ParseFailureCase {
    Endpoint endpoint;
    std::string entry;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const ParseFailureCase& c) { return out << c.endpoint << " " << c.entry; }

class ClientParseFailureTest : public ::testing::TestWithParam<ParseFailureCase> {
protected:
    ClientTestEnvironment environment_;
};

TEST_P(ClientParseFailureTest, NamesTheResponseWithTheReasonAsCause) {
    const ParseFailureCase& c = GetParam();
    ScriptedPeer peer("[" + c.entry + "]");
    ApiClient client(peer.origin(), kTestLimits);

    const Result<void> result = call(client, c.endpoint);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_THAT(result.error().cause()->message(), Not(IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ClientParseFailureTest,
    ::testing::Values(
        ParseFailureCase{Endpoint::CreateNote, answer_entry(200, ""), "Failed to parse create note response"},
        ParseFailureCase{Endpoint::CreateNote, answer_entry(201, R"({"deletion_token":"t"})"), "Failed to parse create note response"},
        ParseFailureCase{Endpoint::GetNote, answer_entry(200, "not json"), "Failed to parse note response"},
        ParseFailureCase{Endpoint::GetNote, answer_entry(200, kCreateResponseJson), "Failed to parse note response"},
        ParseFailureCase{Endpoint::ReportAbuse, answer_entry(200, "{}"), "Failed to parse abuse report response"},
        ParseFailureCase{Endpoint::Contact, answer_entry(200, "[]"), "Failed to parse contact response"},
        // A record that arrives cut short is not read either, even where what came is readable.
        ParseFailureCase{Endpoint::CreateNote, answer_entry(201, std::string(kCreateResponseJson) + "\n", "cut_body"), "Failed to parse create note response"},
        ParseFailureCase{Endpoint::GetNote, answer_entry(200, kNoteResponseJson, "cut_body"), "Failed to parse note response"}));

TEST_F(ClientSuccessTest, ReadsALargeBodyWhole) {
    const std::string content(4u << 20, 'A');
    const std::string body = R"({"id":"big","encrypted_content":")" + content +
                             R"(","salt":"s","nonce":"n","content_type":"markdown","created_at":0,"view_count":0,)"
                             R"("image_token":"i","image_token_expires":0,"deletable":false})";
    ScriptedPeer peer("[" + answer_entry(200, body) + "]");
    ApiClient client(peer.origin(), kTestLimits);

    const auto note = client.get_note("big");

    ASSERT_TRUE(note.has_value()) << describe(note.error());
    EXPECT_EQ(note->encrypted_content.size(), content.size());
    EXPECT_EQ(note->encrypted_content, content);
}

// --- Failures before the status ------------------------------------------------------------

class ClientSendFailureTest : public ::testing::Test {
protected:
    // Expects the failure to send, with the HTTP library's reason as the cause.
    static void expect_send_failure(const Result<void>& result) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "Failed to send request to server");
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_THAT(result.error().cause()->message(), Not(IsEmpty()));
    }

    ClientTestEnvironment environment_;
};

TEST_F(ClientSendFailureTest, ConnectionClosedBeforeTheStatus) {
    ScriptedPeer peer(R"([{"misbehave":"close_before_status"}])");
    ApiClient client(peer.origin(), kTestLimits);

    expect_send_failure(call(client, Endpoint::GetNote));
    EXPECT_THAT(peer.requests(), SizeIs(1));
}

TEST_F(ClientSendFailureTest, NothingListening) {
    // A port that was free a moment ago and has nobody listening on it now.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(probe);
    ApiClient client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), kTestLimits);

    expect_send_failure(call(client, Endpoint::ReportAbuse));
}

TEST_F(ClientSendFailureTest, ServerThatNeverAnswersIsGivenUpOn) {
    ScriptedPeer peer(R"([{"misbehave":"never_answer"}])");
    ApiClient client(peer.origin(), {std::chrono::seconds(2), std::chrono::seconds(1)});

    expect_send_failure(call(client, Endpoint::CreateNote));
    EXPECT_THAT(peer.requests(), SizeIs(1));
}

TEST_F(ClientSendFailureTest, StallInsideTheBodyIsAFailureToReadIt) {
    ScriptedPeer peer("[" + answer_entry(200, kNoteResponseJson, "stall_body") + "," +
                      answer_entry(404, kApiError, "stall_body") + "]");
    ApiClient client(peer.origin(), {std::chrono::seconds(2), std::chrono::seconds(1)});

    const auto success = client.get_note(kSampleNoteId);
    ASSERT_FALSE(success.has_value());
    EXPECT_EQ(success.error().message(), "Failed to parse note response");
    EXPECT_NE(success.error().cause(), nullptr);

    const auto error = client.get_note(kSampleNoteId);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().message(), "Server error (404 Not Found): Note not found");
}

// --- Redirects -----------------------------------------------------------------------------

using ClientRedirectTest = ClientSendFailureTest;

std::string redirect_chain(int redirects, std::string_view final_entry) {
    std::string script = "[";
    for (int hop = 1; hop <= redirects; ++hop) script += R"({"status":307,"redirect":"/hop/)" + std::to_string(hop) + R"("},)";
    return script + std::string(final_entry) + "]";
}

TEST_F(ClientRedirectTest, TenRedirectsAreFollowed) {
    ScriptedPeer peer(redirect_chain(10, answer_entry(200, kNoteResponseJson)));
    ApiClient client(peer.origin(), kTestLimits);

    const auto note = client.get_note(kSampleNoteId);

    ASSERT_TRUE(note.has_value()) << describe(note.error());
    EXPECT_EQ(*note, sample_note_response());
    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(11));
    EXPECT_EQ(requests.front().target, "/api/v1/notes/abc123");
    EXPECT_EQ(requests.back().target, "/hop/10");
}

TEST_F(ClientRedirectTest, ElevenRedirectsFailTheSend) {
    ScriptedPeer peer(redirect_chain(11, answer_entry(200, kNoteResponseJson)));
    ApiClient client(peer.origin(), kTestLimits);

    expect_send_failure(call(client, Endpoint::GetNote));
    EXPECT_THAT(peer.requests(), SizeIs(11));
}

TEST_F(ClientRedirectTest, RedirectThatCannotBeFollowedFailsTheSend) {
    ScriptedPeer peer(R"([{"redirect":"ftp://127.0.0.1/file"},{"redirect":"http://127.0.0.1:1/"}])");
    ApiClient client(peer.origin(), kTestLimits);

    expect_send_failure(call(client, Endpoint::GetNote));
    expect_send_failure(call(client, Endpoint::GetNote));
}

// The request that follows each kind of redirect: which method it has, and whether it carries
// the body (and with it the content-type) of the request before it.
struct RedirectKindCase {
    Endpoint endpoint;
    int status;
    std::string location;
    std::string method;
    bool keeps_body;
};

std::ostream& operator<<(std::ostream& out, const RedirectKindCase& c) {
    return out << c.endpoint << " " << c.status << " " << c.location;
}

// A success answer that each endpoint accepts.
std::string success_entry(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::CreateNote: return answer_entry(201, kCreateResponseJson);
        case Endpoint::GetNote: return answer_entry(200, kNoteResponseJson);
        case Endpoint::DeleteNote: return answer_entry(204, "");
        case Endpoint::ReportAbuse: return answer_entry(200, kReportResponseJson);
        case Endpoint::Contact: return answer_entry(200, kContactResponseJson);
    }
    return {};
}

class ClientRedirectKindTest : public ::testing::TestWithParam<RedirectKindCase> {
protected:
    ClientTestEnvironment environment_;
};

TEST_P(ClientRedirectKindTest, RepeatsTheRequestAsTheStatusSays) {
    const RedirectKindCase& c = GetParam();
    boost::json::object redirect{{"status", c.status}, {"redirect", c.location}};
    ScriptedPeer peer("[" + boost::json::serialize(redirect) + "," + success_entry(c.endpoint) + "]");
    ApiClient client(peer.origin(), kTestLimits);

    const Result<void> result = call(client, c.endpoint);

    ASSERT_TRUE(result.has_value()) << describe(result.error());
    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(2));
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].target, "/moved?to=here");
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    if (c.keeps_body) {
        EXPECT_EQ(requests[1].body, requests[0].body);
        EXPECT_EQ(requests[1].headers, (Headers{{"Host", host},
                                                {"accept", "*/*"},
                                                {"content-type", "application/json"},
                                                {"Content-Length", std::to_string(requests[0].body.size())}}));
    } else {
        EXPECT_EQ(requests[1].body, "");
        EXPECT_EQ(requests[1].headers, (Headers{{"Host", host}, {"accept", "*/*"}}));
    }
}

// A POST becomes a GET after 301 and 302, everything but a GET after 303; a GET never has a body.
// 307 and 308 repeat the request as it was. The location may be relative to the request's URL.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClientRedirectKindTest,
    ::testing::Values(RedirectKindCase{Endpoint::Contact, 301, "/moved?to=here", "GET", false},
                      RedirectKindCase{Endpoint::CreateNote, 302, "../../moved?to=here", "GET", false},
                      RedirectKindCase{Endpoint::ReportAbuse, 303, "/moved?to=here#fragment", "GET", false},
                      RedirectKindCase{Endpoint::Contact, 307, "/moved?to=here", "POST", true},
                      RedirectKindCase{Endpoint::CreateNote, 308, "/api/../moved?to=here", "POST", true},
                      RedirectKindCase{Endpoint::DeleteNote, 301, "/moved?to=here", "DELETE", true},
                      RedirectKindCase{Endpoint::DeleteNote, 302, "/moved?to=here", "DELETE", true},
                      RedirectKindCase{Endpoint::DeleteNote, 303, "/moved?to=here", "GET", false},
                      RedirectKindCase{Endpoint::DeleteNote, 307, "/moved?to=here", "DELETE", true},
                      RedirectKindCase{Endpoint::DeleteNote, 308, "/moved?to=here", "DELETE", true},
                      RedirectKindCase{Endpoint::GetNote, 301, "/moved?to=here", "GET", false},
                      RedirectKindCase{Endpoint::GetNote, 303, "/moved?to=here", "GET", false},
                      RedirectKindCase{Endpoint::GetNote, 308, "/moved?to=here", "GET", false}));

TEST_F(ClientRedirectTest, LeadsToAnotherOriginWithoutTheCredentialsOfItsLocation) {
    ScriptedPeer target("[" + answer_entry(204, "") + "]");
    boost::json::object redirect{
        {"status", 307}, {"redirect", "http://user:secret@127.0.0.1:" + std::to_string(target.port()) + "/moved"}};
    ScriptedPeer peer("[" + boost::json::serialize(redirect) + "]");
    ApiClient client(peer.origin(), kTestLimits);

    ASSERT_TRUE(client.delete_note(kSampleNoteId, kSampleToken).has_value());

    const auto requests = target.requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/moved");
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[0].body, kDeleteRequestJson);
}

// --- Bodies without end --------------------------------------------------------------------

TEST_F(ClientSendFailureTest, EndlessErrorBodyIsCutAtOneMebibyteAndUnreadable) {
    ScriptedPeer peer("[" + answer_entry(404, kApiError, "endless_body") + "]");
    ApiClient client(peer.origin(), kTestLimits);

    const auto note = client.get_note(kSampleNoteId);

    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().message(), "Server error (404 Not Found): Note not found");
}

TEST_F(ClientSendFailureTest, EndlessSuccessBodyFailsAtItsLimit) {
    ScriptedPeer peer("[" + answer_entry(200, kNoteResponseJson, "endless_body") + "]");
    TransferLimits limits = kTestLimits;
    limits.success_body = std::size_t{8} << 20;
    ApiClient client(peer.origin(), limits);

    const auto note = client.get_note(kSampleNoteId);

    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().message(), "Failed to parse note response");
    ASSERT_NE(note.error().cause(), nullptr);
    EXPECT_EQ(note.error().cause()->message(), "The body is longer than 8388608 bytes");
}

TEST_F(ClientSendFailureTest, BodyThatDripsSlowerThanAByteASecondCountsAsStalled) {
    // Three bytes in every four seconds: never a pause as long as the window, but too slow.
    boost::json::object drip{{"status", 200}, {"body", "{\"message\":\"slow\"}"}, {"misbehave", "drip_body"}, {"interval", 1.4}};
    ScriptedPeer peer("[" + boost::json::serialize(drip) + "]");
    ApiClient client(peer.origin(), {std::chrono::seconds(2), std::chrono::seconds(4)});

    const auto sent = client.contact(sample_contact_request());

    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "Failed to parse contact response");
    ASSERT_NE(sent.error().cause(), nullptr);
    EXPECT_THAT(sent.error().cause()->message(), HasSubstr("stalled"));
}

// --- Server URLs ---------------------------------------------------------------------------

TEST_F(ClientSendFailureTest, ServerUrlWithoutUsableSchemeSendsNothing) {
    ScriptedPeer peer("[" + answer_entry(200, kNoteResponseJson) + "]");
    const std::string host_and_port = "127.0.0.1:" + std::to_string(peer.port());

    for (const std::string& server : {host_and_port, "localhost:" + std::to_string(peer.port()),
                                      "ftp://" + host_and_port, std::string()}) {
        SCOPED_TRACE(server);
        ApiClient client(server, kTestLimits);
        expect_send_failure(call(client, Endpoint::GetNote));
    }
    EXPECT_THAT(peer.requests(), IsEmpty());
}

struct TargetCase {
    std::string server_suffix;
    Endpoint endpoint;
    std::string target;
};

std::ostream& operator<<(std::ostream& out, const TargetCase& c) { return out << c.server_suffix << " " << c.endpoint; }

class ClientTargetTest : public ::testing::TestWithParam<TargetCase> {
protected:
    ClientTestEnvironment environment_;
};

TEST_P(ClientTargetTest, AppendsTheEndpointToTheServerUrl) {
    const TargetCase& c = GetParam();
    ScriptedPeer peer("[" + answer_entry(404, "") + "]");
    ApiClient client(peer.origin() + c.server_suffix, kTestLimits);

    (void)call(client, c.endpoint);

    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    ServerUrls, ClientTargetTest,
    ::testing::Values(TargetCase{"", Endpoint::CreateNote, "/api/v1/notes"},
                      TargetCase{"", Endpoint::GetNote, "/api/v1/notes/abc123"},
                      TargetCase{"", Endpoint::DeleteNote, "/api/v1/notes/abc123"},
                      TargetCase{"", Endpoint::ReportAbuse, "/api/v1/reports"},
                      TargetCase{"", Endpoint::Contact, "/api/v1/contact"},
                      TargetCase{"/", Endpoint::GetNote, "/api/v1/notes/abc123"},
                      TargetCase{"///", Endpoint::CreateNote, "/api/v1/notes"},
                      TargetCase{"/base", Endpoint::Contact, "/base/api/v1/contact"},
                      TargetCase{"/base/", Endpoint::CreateNote, "/base/api/v1/notes"},
                      TargetCase{"/base//", Endpoint::DeleteNote, "/base/api/v1/notes/abc123"}));

struct NoteIdCase {
    std::string note_id;
    std::string target;
};

std::ostream& operator<<(std::ostream& out, const NoteIdCase& c) { return out << c.note_id; }

class ClientNoteIdTest : public ::testing::TestWithParam<NoteIdCase> {
protected:
    ClientTestEnvironment environment_;
};

TEST_P(ClientNoteIdTest, GoesIntoTheUrlTextUnescaped) {
    const NoteIdCase& c = GetParam();
    ScriptedPeer peer("[" + answer_entry(404, "") + "]");
    ApiClient client(peer.origin(), kTestLimits);

    (void)client.get_note(c.note_id);

    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].target, c.target);
}

// The whole text is then read as a URL, so characters with a meaning in URLs keep it.
INSTANTIATE_TEST_SUITE_P(
    Ids, ClientNoteIdTest,
    ::testing::Values(NoteIdCase{"Ab-9_x", "/api/v1/notes/Ab-9_x"}, NoteIdCase{"view/abc", "/api/v1/notes/view/abc"},
                      NoteIdCase{"abc?x=1", "/api/v1/notes/abc?x=1"}, NoteIdCase{"abc#password", "/api/v1/notes/abc"},
                      NoteIdCase{"../../admin", "/api/admin"}, NoteIdCase{"a b%41", "/api/v1/notes/a%20b%41"},
                      NoteIdCase{"", "/api/v1/notes/"}));

// --- Exact requests ------------------------------------------------------------------------

class ClientWireTest : public ::testing::Test {
protected:
    ClientTestEnvironment environment_;
};

TEST_F(ClientWireTest, RequestsCarryExactlyTheirMethodHeadersAndBody) {
    ScriptedPeer peer("[" + answer_entry(201, kCreateResponseJson) + "," + answer_entry(200, kNoteResponseJson) + "," +
                      answer_entry(204, "") + "," + answer_entry(200, kReportResponseJson) + "," +
                      answer_entry(200, kContactResponseJson) + "]");
    ApiClient client(peer.origin(), kTestLimits);
    for (const Endpoint endpoint :
         {Endpoint::CreateNote, Endpoint::GetNote, Endpoint::DeleteNote, Endpoint::ReportAbuse, Endpoint::Contact}) {
        const Result<void> result = call(client, endpoint);
        ASSERT_TRUE(result.has_value()) << endpoint << ": " << describe(result.error());
    }

    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(5));
    const std::string host = "127.0.0.1:" + std::to_string(peer.port());
    const auto with_body = [&host](std::string_view body) {
        return Headers{{"Host", host},
                       {"accept", "*/*"},
                       {"content-type", "application/json"},
                       {"Content-Length", std::to_string(body.size())}};
    };

    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].headers, with_body(kCreateRequestJson));
    EXPECT_EQ(requests[0].body, kCreateRequestJson);

    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].headers, (Headers{{"Host", host}, {"accept", "*/*"}}));
    EXPECT_EQ(requests[1].body, "");

    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].headers, with_body(kDeleteRequestJson));
    EXPECT_EQ(requests[2].body, kDeleteRequestJson);

    EXPECT_EQ(requests[3].method, "POST");
    EXPECT_EQ(requests[3].headers, with_body(kReportRequestJson));
    EXPECT_EQ(requests[3].body, kReportRequestJson);

    EXPECT_EQ(requests[4].method, "POST");
    EXPECT_EQ(requests[4].headers, with_body(kContactRequestJson));
    EXPECT_EQ(requests[4].body, kContactRequestJson);
}

TEST_F(ClientWireTest, DeletionTokenTravelsOnlyInTheBody) {
    ScriptedPeer peer("[" + answer_entry(204, "") + "]");
    ApiClient client(peer.origin(), kTestLimits);

    ASSERT_TRUE(client.delete_note(kSampleNoteId, kSampleToken).has_value());

    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_THAT(requests[0].target, Not(HasSubstr(kSampleToken)));
    for (const auto& [name, value] : requests[0].headers) EXPECT_THAT(value, Not(HasSubstr(kSampleToken))) << name;
    EXPECT_THAT(requests[0].body, HasSubstr(kSampleToken));
}

TEST_F(ClientWireTest, LargeBodyIsSentAtOnceWithoutAskingToContinue) {
    ScriptedPeer peer("[" + answer_entry(201, kCreateResponseJson) + "]");
    ApiClient client(peer.origin(), kTestLimits);
    models::CreateNoteRequest request = sample_create_request();
    request.encrypted_content.assign(3u << 19, 'Q');
    const std::string expected_body = models::write(request);

    const auto created = client.create_note(std::move(request));

    ASSERT_TRUE(created.has_value()) << describe(created.error());
    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].header("expect"), std::nullopt);
    EXPECT_EQ(requests[0].header("content-length"), std::to_string(expected_body.size()));
    EXPECT_EQ(requests[0].body, expected_body);
}

TEST_F(ClientWireTest, CredentialsInTheServerUrlAreNeverSent) {
    ScriptedPeer peer("[" + answer_entry(200, kNoteResponseJson) + "]");
    ApiClient client("http://user:secret@127.0.0.1:" + std::to_string(peer.port()), kTestLimits);

    ASSERT_TRUE(client.get_note(kSampleNoteId).has_value());

    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].headers, (Headers{{"Host", "127.0.0.1:" + std::to_string(peer.port())}, {"accept", "*/*"}}));
}

TEST_F(ClientWireTest, ClientKeepsItsBaseUrlWithoutTrailingSlashes) {
    EXPECT_EQ(ApiClient("https://notes.example///").base_url(), "https://notes.example");
    EXPECT_EQ(ApiClient("https://notes.example/base/").base_url(), "https://notes.example/base");
    EXPECT_EQ(ApiClient(" https://notes.example/ ").base_url(), " https://notes.example/ ");
    EXPECT_EQ(ApiClient("///").base_url(), "");
}

}  // namespace
}  // namespace quillbox::test
