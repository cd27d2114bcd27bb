/*
 * Tests the parsing of host:port listen addresses and the building of base URLs from a host and
 * port. A parameterized table feeds each text to parse_listen_address and expects either the given
 * ListenAddress or a refusal. Two plain tests cover the rest: one checks that base_url names the
 * scheme and brackets IPv6 hosts, the other checks which hosts is_wildcard_host treats as
 * wildcards, whose URL then names the loopback address of the same family.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "listen_address.hpp"

namespace quillbox::server {
namespace {

// One table row; an empty expected means the text must be refused.
struct ListenCase {
    const char* text;
    std::optional<ListenAddress> expected;
};

class ListenAddressTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddressTest, ParsesOrRefuses) {
    const auto& [text, expected] = GetParam();
    auto parsed = parse_listen_address(text);
    if (expected) {
        // The streamed message is evaluated only when the assertion fails, so error() is reached
        // only on a result that holds no value.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(*parsed, *expected);
    } else {
        EXPECT_FALSE(parsed.has_value()) << "accepted " << text;
    }
}

// Accepted rows pin the edges: port 0 and 65535 both parse, leading zeros are read as decimal so
// 00080 gives 80, and a bracketed IPv6 host is stored without its brackets.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenAddressTest,
    ::testing::Values(ListenCase{"127.0.0.1:8080", ListenAddress{"127.0.0.1", 8080}},
                      ListenCase{"127.0.0.1:0", ListenAddress{"127.0.0.1", 0}},
                      ListenCase{"localhost:65535", ListenAddress{"localhost", 65535}},
                      ListenCase{"[::1]:443", ListenAddress{"::1", 443}},
                      ListenCase{"0.0.0.0:00080", ListenAddress{"0.0.0.0", 80}},
                      ListenCase{"127.0.0.1", std::nullopt},          // no port
                      ListenCase{"127.0.0.1:", std::nullopt},         // empty port
                      ListenCase{":8080", std::nullopt},              // no host
                      ListenCase{"[]:8080", std::nullopt},            // empty brackets
                      ListenCase{"::1:8080", std::nullopt},           // IPv6 without brackets
                      ListenCase{"127.0.0.1:65536", std::nullopt},    // port out of range
                      ListenCase{"127.0.0.1:123456", std::nullopt},   // too many digits
                      ListenCase{"127.0.0.1:-1", std::nullopt},       // sign
                      ListenCase{"127.0.0.1:+80", std::nullopt},      // sign
                      ListenCase{"127.0.0.1: 80", std::nullopt},      // blank
                      ListenCase{"host name:80", std::nullopt},       // blank in host
                      ListenCase{"[::1:80", std::nullopt}),           // unclosed bracket
    [](const ::testing::TestParamInfo<ListenCase>& param_info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes an underscore. The index prefix keeps two rows apart whose texts differ only in
        // punctuation, so row 0 becomes 0_127_0_0_1_8080.
        std::string name = std::to_string(param_info.index) + "_" + param_info.param.text;
        // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
        std::ranges::replace_if(name, [](char character) { return !std::isalnum(static_cast<unsigned char>(character)); }, '_');
        return name;
    });

TEST(BaseUrlTest, BracketsIpv6HostsAndNamesTheScheme) {
    EXPECT_EQ(base_url(false, "127.0.0.1", 8080), "http://127.0.0.1:8080");
    EXPECT_EQ(base_url(true, "localhost", 8443), "https://localhost:8443");
    EXPECT_EQ(base_url(false, "::1", 80), "http://[::1]:80");
}

// A wildcard binds every address of its family; the URL names the one that surely answers here.
TEST(BaseUrlTest, NamesTheLoopbackAddressOfAWildcardsFamily) {
    struct Case {
        const char* host;
        bool wildcard;
        const char* url;
    };
    for (const auto& [host, wildcard, url] : {Case{"0.0.0.0", true, "http://127.0.0.1:8080"},
                                              Case{"::", true, "http://[::1]:8080"},
                                              Case{"0:0:0:0:0:0:0:0", true, "http://[::1]:8080"},
                                              Case{"::0", true, "http://[::1]:8080"},
                                              Case{"0.0.0.1", false, "http://0.0.0.1:8080"},
                                              Case{"::ffff:0.0.0.0", false, "http://[::ffff:0.0.0.0]:8080"},
                                              Case{"10.0.0.1", false, "http://10.0.0.1:8080"},
                                              Case{"localhost", false, "http://localhost:8080"},
                                              Case{"0", false, "http://0:8080"}}) {
        EXPECT_EQ(is_wildcard_host(host), wildcard) << host;
        EXPECT_EQ(base_url(false, host, 8080), url) << host;
    }
}

}  // namespace
}  // namespace quillbox::server
