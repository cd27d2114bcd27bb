// The service client over HTTPS: servers are verified against the roots built into the program
// (in test builds, the standard set plus one test root) and nothing else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../peers/peers.hpp"
#include "client.hpp"
#include "client_test_support.hpp"
#include "trusted_roots.hpp"

namespace quillbox::test {
namespace {

using namespace quillbox::peers;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ClientTlsTest : public ::testing::Test {
protected:
    Result<models::NoteResponse> fetch_from(const Certificate& certificate) {
        ScriptedPeer peer("[" + answer_entry(200, kNoteResponseJson) + "]", certificate);
        ApiClient client(peer.origin(), kTestLimits);
        auto note = client.get_note(kSampleNoteId);
        requests_ = peer.requests().size();
        return note;
    }

    // Expects the failure to send, caused by a rejected certificate, with nothing delivered.
    void expect_rejected(const Result<models::NoteResponse>& note) {
        ASSERT_FALSE(note.has_value());
        EXPECT_EQ(note.error().message(), "Failed to send request to server");
        ASSERT_NE(note.error().cause(), nullptr);
        EXPECT_THAT(describe(*note.error().cause()), HasSubstr("certificate"));
        EXPECT_EQ(requests_, 0u);
    }

    ClientTestEnvironment environment_;
    TemporaryDirectory directory_;
    std::size_t requests_ = 0;
};

TEST_F(ClientTlsTest, CertificateFromTheTestRootIsTrusted) {
    const auto note = fetch_from(make_certificate(directory_.path(), "server", "IP:127.0.0.1", test_root()));

    ASSERT_TRUE(note.has_value()) << describe(note.error());
    EXPECT_EQ(*note, sample_note_response());
    EXPECT_EQ(requests_, 1u);
}

TEST_F(ClientTlsTest, SelfSignedCertificateIsRejected) {
    expect_rejected(fetch_from(make_certificate(directory_.path(), "server", "IP:127.0.0.1", std::nullopt)));
}

TEST_F(ClientTlsTest, CertificateForAnotherHostIsRejected) {
    expect_rejected(fetch_from(make_certificate(directory_.path(), "server", "DNS:other.example", test_root())));
}

TEST_F(ClientTlsTest, SystemStoreVariablesAreNotConsulted) {
    const Certificate self_signed = make_certificate(directory_.path(), "server", "IP:127.0.0.1", std::nullopt);
    environment_.variables.set("SSL_CERT_FILE", self_signed.certificate.string());
    environment_.variables.set("SSL_CERT_DIR", directory_.path().string());

    expect_rejected(fetch_from(self_signed));
}

// An HTTPS service that redirects to plain HTTP would have the request, with whatever secret its
// body carries (a deletion token, a note password in a report), sent in clear: never followed.
TEST_F(ClientTlsTest, RedirectFromHttpsToHttpIsRefused) {
    ScriptedPeer plain("[" + answer_entry(204, "") + "]");
    const boost::json::object redirect{{"status", 307}, {"redirect", plain.origin() + "/api/v1/notes/abc123"}};
    const Certificate certificate = make_certificate(directory_.path(), "server", "IP:127.0.0.1", test_root());
    ScriptedPeer service("[" + boost::json::serialize(redirect) + "," + boost::json::serialize(redirect) + "]", certificate);
    ApiClient client(service.origin(), kTestLimits);

    for (const Endpoint endpoint : {Endpoint::DeleteNote, Endpoint::ReportAbuse}) {
        const Result<void> result = call(client, endpoint);
        ASSERT_FALSE(result.has_value()) << endpoint;
        EXPECT_EQ(result.error().message(), "Failed to send request to server");
        ASSERT_NE(result.error().cause(), nullptr);
        EXPECT_THAT(result.error().cause()->message(), HasSubstr("A redirect from HTTPS to HTTP was refused"));
    }
    EXPECT_THAT(service.requests(), SizeIs(2));
    EXPECT_THAT(plain.requests(), IsEmpty());
}

TEST(ClientTrustedRootsTest, TestBuildsCarryTheStandardBundleAndTheTestRoot) {
    const std::string standard = read_file(QUILLBOX_STANDARD_ROOTS);
    ASSERT_THAT(standard, HasSubstr("-----BEGIN CERTIFICATE-----"));

    EXPECT_EQ(trusted_roots(), standard + read_file(QUILLBOX_TEST_ROOT_CERT));
}

}  // namespace
}  // namespace quillbox::test
