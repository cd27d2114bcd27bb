// The service client behind a real tinyproxy on loopback: which proxy variables route a request
// through it. tinyproxy marks what it forwards with a "Via" header naming itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../peers/peers.hpp"
#include "client.hpp"
#include "client_test_support.hpp"

namespace quillbox::test {
namespace {

using namespace quillbox::peers;

using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr std::string_view kProxy = "$PROXY";
constexpr std::string_view kDeadProxy = "http://127.0.0.1:1";

enum class Route { Direct, ThroughProxy, Fails };

struct ProxyCase {
    std::string name;
    // Variable values; kProxy stands for tinyproxy's URL.
    std::map<std::string, std::string> variables;
    Route route;
};

std::ostream& operator<<(std::ostream& out, const ProxyCase& c) { return out << c.name; }

class ClientProxyTest : public ::testing::TestWithParam<ProxyCase> {
protected:
    ClientTestEnvironment environment_;
};

TEST_P(ClientProxyTest, VariablesChooseTheRoute) {
    const ProxyCase& c = GetParam();
    Tinyproxy proxy;
    ScriptedPeer peer("[" + answer_entry(200, kContactResponseJson) + "]");
    for (const auto& [name, value] : c.variables) environment_.variables.set(name, value == kProxy ? proxy.url() : value);
    ApiClient client(peer.origin(), kTestLimits);

    const auto sent = client.contact(sample_contact_request());

    if (c.route == Route::Fails) {
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().message(), "Failed to send request to server");
        return;
    }
    ASSERT_TRUE(sent.has_value()) << describe(sent.error());
    const auto requests = peer.requests();
    ASSERT_THAT(requests, SizeIs(1));
    if (c.route == Route::ThroughProxy) {
        EXPECT_THAT(requests[0].header("via").value_or(""), HasSubstr("tinyproxy"));
    } else {
        EXPECT_EQ(requests[0].header("via"), std::nullopt);
    }
    EXPECT_EQ(requests[0].body, kContactRequestJson);
}

std::string case_name(const ::testing::TestParamInfo<ProxyCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Environment, ClientProxyTest,
    ::testing::Values(
        ProxyCase{"NoVariables", {}, Route::Direct},
        ProxyCase{"LowerCaseHttpProxy", {{"http_proxy", std::string(kProxy)}}, Route::ThroughProxy},
        ProxyCase{"UpperCaseHttpProxy", {{"HTTP_PROXY", std::string(kProxy)}}, Route::ThroughProxy},
        ProxyCase{"LowerCaseWinsOverUpperCase", {{"http_proxy", std::string(kProxy)}, {"HTTP_PROXY", std::string(kDeadProxy)}}, Route::ThroughProxy},
        ProxyCase{"UpperCaseWinsOverAllProxy", {{"HTTP_PROXY", std::string(kProxy)}, {"ALL_PROXY", std::string(kDeadProxy)}}, Route::ThroughProxy},
        ProxyCase{"AllProxy", {{"ALL_PROXY", std::string(kProxy)}}, Route::ThroughProxy},
        ProxyCase{"HttpsProxyIsNotForHttp", {{"HTTPS_PROXY", std::string(kDeadProxy)}, {"https_proxy", std::string(kDeadProxy)}}, Route::Direct},
        ProxyCase{"NoProxyBypassesUpperCase", {{"HTTP_PROXY", std::string(kDeadProxy)}, {"NO_PROXY", "127.0.0.1"}}, Route::Direct},
        ProxyCase{"LowerCaseNoProxyBypassesUpperCase", {{"HTTP_PROXY", std::string(kDeadProxy)}, {"no_proxy", "example.com,127.0.0.1"}}, Route::Direct},
        ProxyCase{"NoProxyBypassesLowerCase", {{"http_proxy", std::string(kDeadProxy)}, {"NO_PROXY", "*"}}, Route::Direct},
        ProxyCase{"NoProxyForOtherHostsKeepsTheProxy", {{"HTTP_PROXY", std::string(kProxy)}, {"NO_PROXY", "example.com"}}, Route::ThroughProxy},
        ProxyCase{"CgiIgnoresUpperCase", {{"HTTP_PROXY", std::string(kDeadProxy)}, {"REQUEST_METHOD", "GET"}}, Route::Direct},
        ProxyCase{"CgiKeepsLowerCase", {{"http_proxy", std::string(kProxy)}, {"REQUEST_METHOD", "GET"}}, Route::ThroughProxy},
        ProxyCase{"UnreachableProxyFailsTheSend", {{"HTTP_PROXY", std::string(kDeadProxy)}}, Route::Fails}),
    case_name);

// What a proxy receives: exactly the request's own headers, plus Proxy-Authorization when the
// proxy URL carries credentials; never the obsolete Proxy-Connection. The scripted peer plays
// the proxy here, so that it records the request as it arrives.
struct ProxyHeadersCase {
    std::string variable;
    std::string credentials;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::ostream& operator<<(std::ostream& out, const ProxyHeadersCase& c) { return out << c.variable << " " << c.credentials; }

class ClientProxyHeadersTest : public ::testing::TestWithParam<ProxyHeadersCase> {
protected:
    ClientTestEnvironment environment_;
};

TEST_P(ClientProxyHeadersTest, ProxyReceivesOnlyTheRequestsHeaders) {
    const ProxyHeadersCase& c = GetParam();
    ScriptedPeer proxy("[" + answer_entry(200, kNoteResponseJson) + "]");
    environment_.variables.set(c.variable, "http://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port()));
    ApiClient client("http://notes.example", kTestLimits);

    const auto note = client.get_note(kSampleNoteId);

    ASSERT_TRUE(note.has_value()) << describe(note.error());
    const auto requests = proxy.requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].target, "http://notes.example/api/v1/notes/abc123");
    EXPECT_EQ(requests[0].headers, c.headers);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ClientProxyHeadersTest,
    ::testing::Values(
        ProxyHeadersCase{"http_proxy", "", {{"Host", "notes.example"}, {"accept", "*/*"}}},
        ProxyHeadersCase{"HTTP_PROXY", "", {{"Host", "notes.example"}, {"accept", "*/*"}}},
        ProxyHeadersCase{"http_proxy", "user:pw@", {{"Host", "notes.example"}, {"Proxy-Authorization", "Basic dXNlcjpwdw=="}, {"accept", "*/*"}}},
        ProxyHeadersCase{"HTTP_PROXY", "user:pw@", {{"Host", "notes.example"}, {"Proxy-Authorization", "Basic dXNlcjpwdw=="}, {"accept", "*/*"}}}));

// The tunnel request for an HTTPS request through a proxy carries no Proxy-Connection either.
TEST(ClientProxyTunnelTest, ConnectRequestCarriesOnlyItsHost) {
    ClientTestEnvironment environment;
    ScriptedPeer proxy("[" + answer_entry(403, "") + "]");
    environment.variables.set("https_proxy", proxy.origin());
    ApiClient client("https://notes.example", kTestLimits);

    const auto note = client.get_note(kSampleNoteId);

    ASSERT_FALSE(note.has_value());
    EXPECT_EQ(note.error().message(), "Failed to send request to server");
    const auto requests = proxy.requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].method, "CONNECT");
    EXPECT_EQ(requests[0].headers, (std::vector<std::pair<std::string, std::string>>{{"Host", "notes.example:443"}}));
}

// Each request of a redirect chain picks its proxy by its own scheme: HTTP_PROXY serves the
// plain-HTTP request, and the HTTPS request it is redirected to goes direct, not through it.
TEST(ClientProxyRedirectTest, HttpsRequestAfterARedirectDoesNotUseTheHttpProxy) {
    ClientTestEnvironment environment;
    TemporaryDirectory directory;
    ScriptedPeer service("[" + answer_entry(200, kNoteResponseJson) + "]",
                         make_certificate(directory.path(), "server", "IP:127.0.0.1", test_root()));
    boost::json::object redirect{{"status", 307}, {"redirect", service.origin() + "/moved"}};
    ScriptedPeer proxy("[" + boost::json::serialize(redirect) + "]");
    environment.variables.set("HTTP_PROXY", proxy.origin());
    ApiClient client("http://notes.example", kTestLimits);

    const auto note = client.get_note(kSampleNoteId);

    ASSERT_TRUE(note.has_value()) << describe(note.error());
    const auto through_proxy = proxy.requests();
    ASSERT_THAT(through_proxy, SizeIs(1));
    EXPECT_EQ(through_proxy[0].target, "http://notes.example/api/v1/notes/abc123");
    const auto direct = service.requests();
    ASSERT_THAT(direct, SizeIs(1));
    EXPECT_EQ(direct[0].target, "/moved");
}

}  // namespace
}  // namespace quillbox::test
