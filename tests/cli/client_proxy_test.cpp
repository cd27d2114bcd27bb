// The service client behind a real tinyproxy on loopback: which proxy variables route a request
// through it. tinyproxy marks what it forwards with a "Via" header naming itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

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

}  // namespace
}  // namespace quillbox::test
