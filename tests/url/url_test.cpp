// Known answers for the URL parser, worked out from the URL Standard by hand, for the cases
// where a reference implementation is not at hand or not to be trusted (see differential_test).

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

using quillbox::url::parse;

struct Serialized {
    std::string input;
    std::string href;
    std::string pathname;
    std::string origin;
};

// Test names carry the input, so it is shown in printable ASCII only.
std::string escaped(const std::string& input) {
    std::string out;
    for (const char byte : input) {
        const auto value = static_cast<unsigned char>(byte);
        if (value > 0x20 && value < 0x7F && value != '\\') {
            out.push_back(byte);
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(digits[value >> 4]);
            out.push_back(digits[value & 0x0F]);
        }
    }
    return out;
}

void PrintTo(const Serialized& serialized, std::ostream* out) { *out << escaped(serialized.input); }

class Serializations : public testing::TestWithParam<Serialized> {};

TEST_P(Serializations, MatchTheStandard) {
    const Serialized& expected = GetParam();
    const auto url = parse(expected.input);
    ASSERT_TRUE(url.has_value()) << expected.input << ": " << url.error().message;
    EXPECT_EQ(url->href(), expected.href);
    EXPECT_EQ(url->pathname(), expected.pathname);
    EXPECT_EQ(url->origin(), expected.origin);
}

INSTANTIATE_TEST_SUITE_P(
    Url, Serializations,
    testing::Values(
        // Scheme and host are lower-cased, default ports dropped, empty paths of special URLs become "/".
        Serialized{"HTTPS://Example.COM:443", "https://example.com/", "/", "https://example.com"},
        Serialized{"http://example.com:8080/a?b#c", "http://example.com:8080/a?b#c", "/a", "http://example.com:8080"},
        Serialized{"ws://h:80/", "ws://h/", "/", "ws://h"},
        Serialized{"wss://h:443/", "wss://h/", "/", "wss://h"},
        Serialized{"ftp://h:21/f", "ftp://h/f", "/f", "ftp://h"},
        Serialized{"http://h:0080", "http://h/", "/", "http://h"},
        // Trimming and stripping.
        Serialized{" \x01http://h/a\tb\nc\r \x1F", "http://h/abc", "/abc", "http://h"},
        // Slashes and backslashes after a special scheme.
        Serialized{"https:example.org", "https://example.org/", "/", "https://example.org"},
        Serialized{"https://////example.com///", "https://example.com///", "///", "https://example.com"},
        Serialized{"http:\\\\h\\a\\b", "http://h/a/b", "/a/b", "http://h"},
        // Userinfo.
        Serialized{"http://a@b@c/", "http://a%40b@c/", "/", "http://c"},
        Serialized{"http://u:p:q@h", "http://u:p%3Aq@h/", "/", "http://h"},
        Serialized{"http://:@h", "http://h/", "/", "http://h"},
        Serialized{"http://ü;=@h", "http://%C3%BC%3B%3D@h/", "/", "http://h"},
        // Dot segments, percent-encoded ones included, and the path percent-encode set.
        Serialized{"https://example.com/././foo", "https://example.com/foo", "/foo", "https://example.com"},
        Serialized{"http://h/a/%2E/b/%2e%2E/c", "http://h/a/c", "/a/c", "http://h"},
        Serialized{"http://h/a/..", "http://h/", "/", "http://h"},
        Serialized{"http://h/a b/\"<>`{}^|", "http://h/a%20b/%22%3C%3E%60%7B%7D%5E|", "/a%20b/%22%3C%3E%60%7B%7D%5E|",
                   "http://h"},
        Serialized{"http://h/%zz/%41", "http://h/%zz/%41", "/%zz/%41", "http://h"},
        // Query and fragment sets; "'" is encoded in the query of special URLs only.
        Serialized{"http://h/?a b'\"<>`#a b\"<>`", "http://h/?a%20b%27%22%3C%3E`#a%20b%22%3C%3E%60", "/", "http://h"},
        Serialized{"sc://h/?'", "sc://h/?'", "/", "null"},
        // IPv4 in all its forms.
        Serialized{"http://0x7f.1", "http://127.0.0.1/", "/", "http://127.0.0.1"},
        Serialized{"http://0177.0.0.1.", "http://127.0.0.1/", "/", "http://127.0.0.1"},
        Serialized{"http://4294967295", "http://255.255.255.255/", "/", "http://255.255.255.255"},
        Serialized{"http://1.2.65535", "http://1.2.255.255/", "/", "http://1.2.255.255"},
        Serialized{"http://%30%78.1", "http://0.0.0.1/", "/", "http://0.0.0.1"},
        Serialized{"http://0x.0X", "http://0.0.0.0/", "/", "http://0.0.0.0"},
        Serialized{"http://foo.0xg1", "http://foo.0xg1/", "/", "http://foo.0xg1"},
        // IPv6, compressed at the first longest run of zeros, with embedded IPv4.
        Serialized{"http://[1:0:0:2::3:0]", "http://[1::2:0:0:3:0]/", "/", "http://[1::2:0:0:3:0]"},
        Serialized{"http://[0:0:0:0:0:0:0:1]:81", "http://[::1]:81/", "/", "http://[::1]:81"},
        Serialized{"http://[1:0:0:0:2:0:0:0]", "http://[1::2:0:0:0]/", "/", "http://[1::2:0:0:0]"},
        Serialized{"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/", "/", "http://[::ffff:c0a8:1]"},
        Serialized{"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]/", "/", "http://[1:2:3:4:5:6:7:8]"},
        // Domains through UTS 46: mapping, nontransitional "ß", Punycode, hyphens and lengths allowed.
        Serialized{"http://faß.ExAmple", "http://xn--fa-hia.example/", "/", "http://xn--fa-hia.example"},
        Serialized{"http://ＡＢＣ。com", "http://abc.com/", "/", "http://abc.com"},
        Serialized{"http://☕.example", "http://xn--53h.example/", "/", "http://xn--53h.example"},
        Serialized{"http://-a-.b--c.com", "http://-a-.b--c.com/", "/", "http://-a-.b--c.com"},
        Serialized{"http://a..b", "http://a..b/", "/", "http://a..b"},
        Serialized{"http://" + std::string(64, 'a') + ".com", "http://" + std::string(64, 'a') + ".com/", "/",
                   "http://" + std::string(64, 'a') + ".com"},
        // Opaque hosts keep case and percent-encode only C0 controls and non-ASCII.
        Serialized{"sc://H%4fSt/p", "sc://H%4fSt/p", "/p", "null"},
        Serialized{"sc://ñ\x01" "x", "sc://%C3%B1%01x", "", "null"},
        Serialized{"sc://", "sc://", "", "null"},
        // Non-special paths: "/." protects a path that begins with an empty segment.
        Serialized{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/", "//not-a-host/", "null"},
        Serialized{"web+demo:/path/..//not-a-host/", "web+demo:/.//not-a-host/", "//not-a-host/", "null"},
        Serialized{"sc://h/..", "sc://h/", "/", "null"},
        Serialized{"sc:/%2e.", "sc:/", "/", "null"},
        // Opaque paths: a space before "?" or "#" is encoded, other spaces stay.
        Serialized{"mailto:a b@example.com", "mailto:a b@example.com", "a b@example.com", "null"},
        Serialized{"sc:a  ?q", "sc:a %20?q", "a %20", "null"},
        Serialized{"sc:a #f", "sc:a%20#f", "a%20", "null"},
        Serialized{"urn:isbn:9780307476463", "urn:isbn:9780307476463", "isbn:9780307476463", "null"},
        // File URLs: empty host, localhost, drive letters.
        Serialized{"file:///C|/demo", "file:///C:/demo", "/C:/demo", "null"},
        Serialized{"file://loc%61lhost/", "file:///", "/", "null"},
        Serialized{"file://c:/x", "file:///c:/x", "/c:/x", "null"},
        Serialized{"file:c:\\a\\..\\..\\b", "file:///c:/b", "/c:/b", "null"},
        Serialized{"file:///c:/..", "file:///c:/", "/c:/", "null"},
        Serialized{"file:///a:b/..", "file:///", "/", "null"},
        Serialized{"file:", "file:///", "/", "null"},
        Serialized{"file://host/share", "file://host/share", "/share", "null"},
        // Blob URLs take the origin of the web URL they wrap.
        Serialized{"blob:https://whatwg.org/d0360e2f", "blob:https://whatwg.org/d0360e2f", "https://whatwg.org/d0360e2f",
                   "https://whatwg.org"},
        Serialized{"blob:http://h:81/x", "blob:http://h:81/x", "http://h:81/x", "http://h:81"},
        Serialized{"blob:ftp://h/x", "blob:ftp://h/x", "ftp://h/x", "null"},
        Serialized{"blob:file:///x", "blob:file:///x", "file:///x", "null"},
        Serialized{"blob:not a url", "blob:not a url", "not a url", "null"},
        // Ill-formed UTF-8 reads as U+FFFD, one per maximal subpart.
        Serialized{"http://h/\xE2\x82\xFF\xC0", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD",
                   "http://h"},
        Serialized{"sc:\xED\xA0\x80", "sc:%EF%BF%BD%EF%BF%BD%EF%BF%BD", "%EF%BF%BD%EF%BF%BD%EF%BF%BD", "null"}));

struct Rejected {
    std::string input;
    std::string error;
};

void PrintTo(const Rejected& rejected, std::ostream* out) { *out << escaped(rejected.input); }

class Rejections : public testing::TestWithParam<Rejected> {};

TEST_P(Rejections, FailWithTheirReason) {
    const auto url = parse(GetParam().input);
    ASSERT_FALSE(url.has_value()) << GetParam().input << " parsed as " << url->href();
    EXPECT_EQ(url.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Url, Rejections,
    testing::Values(Rejected{"", "relative URL without a base"}, Rejected{"example.com/view/abc", "relative URL without a base"},
                    Rejected{"/view/abc", "relative URL without a base"}, Rejected{"1http://h", "relative URL without a base"},
                    Rejected{"ht tp://h", "relative URL without a base"}, Rejected{"http://", "empty host"},
                    Rejected{"https://#fragment", "empty host"}, Rejected{"https://:443", "empty host"},
                    Rejected{"https://user:pass@", "empty host"}, Rejected{"sc://user@/", "empty host"},
                    Rejected{"http://h:7z", "invalid port number"}, Rejected{"http://h:-1", "invalid port number"},
                    Rejected{"http://h:65536", "port number out of range"},
                    Rejected{"http://h:99999999999999999999", "port number out of range"},
                    Rejected{"http://1.2.3.256", "invalid IPv4 address"}, Rejected{"http://1.2.3.4.5", "invalid IPv4 address"},
                    Rejected{"http://4294967296", "invalid IPv4 address"}, Rejected{"http://09", "invalid IPv4 address"},
                    Rejected{"http://foo.0x", "invalid IPv4 address"},
                    Rejected{"http://[::1", "unclosed IPv6 address"}, Rejected{"http://[1::1::1]", "invalid IPv6 address"},
                    Rejected{"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"}, Rejected{"http://[:1]", "invalid IPv6 address"},
                    Rejected{"http://[1:2:3]", "invalid IPv6 address"}, Rejected{"http://[::127.0.0.4000]", "invalid IPv6 address"},
                    Rejected{"http://[::1.2.3]", "invalid IPv6 address"}, Rejected{"http://[::01.2.3.4]", "invalid IPv6 address"},
                    Rejected{"sc://[x]", "invalid IPv6 address"}, Rejected{"http://ex ample.org", "invalid domain character"},
                    Rejected{"https://exa%23mple.org", "invalid domain character"}, Rejected{"http://a%00b", "invalid domain character"},
                    Rejected{"http://a^b", "invalid domain character"}, Rejected{"sc://exa[mple.org", "invalid host character"},
                    Rejected{"sc://a b", "invalid host character"}, Rejected{"http://%C2%AD", "empty host"},
                    Rejected{"http://xn--a.com", "invalid international domain name"},
                    Rejected{"http://xn--u-.com", "invalid international domain name"},
                    Rejected{"http://a\u200Db.com", "invalid international domain name"},
                    Rejected{"http://a\xD7\x90.com", "invalid international domain name"},
                    Rejected{"http://\xFF.com", "invalid international domain name"},
                    Rejected{"file://host:1/", "invalid domain character"}));

TEST(UrlComponents, AreExposedSeparately) {
    const auto url = parse("HTTP://us%20er:pa@ss@Example.com:8080/a/../b?q=1#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->username(), "us%20er");
    EXPECT_EQ(url->password(), "pa%40ss");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->query(), "q=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_TRUE(url->is_special());
    EXPECT_FALSE(url->has_opaque_path());
}

TEST(UrlComponents, TellAbsentFromEmpty) {
    const auto without = parse("sc:/p");
    ASSERT_TRUE(without.has_value());
    EXPECT_EQ(without->host(), std::nullopt);
    EXPECT_EQ(without->query(), std::nullopt);
    EXPECT_EQ(without->fragment(), std::nullopt);
    EXPECT_EQ(without->port(), std::nullopt);

    const auto empty = parse("file:///p?#");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->host(), "");
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");

    const auto opaque = parse("mailto:x");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_FALSE(opaque->is_special());
}

TEST(UrlComponents, DefaultPortIsDroppedOnlyForItsScheme) {
    EXPECT_EQ(parse("https://h:80")->port(), 80);
    EXPECT_EQ(parse("http://h:80")->port(), std::nullopt);
    EXPECT_EQ(parse("sc://h:80")->port(), 80);
}

// Serializing and parsing again must give the same URL; these inputs need the "/." and "%20"
// protections or canonical host forms to get there.
TEST(UrlSerialization, ReadsBackUnchanged) {
    for (const std::string input :
         {"web+demo:/path/..//not-a-host/", "sc:a  #f", "http://[::ffff:1.2.3.4]", "http://0x7f.1/%2e./x",
          "file://C|/..", "http://a@b@c/", "sc:\x01 ?", "http://xn--fa-hia.de", "blob:https://h/x"}) {
        const auto first = parse(input);
        ASSERT_TRUE(first.has_value()) << input;
        const auto second = parse(first->href());
        ASSERT_TRUE(second.has_value()) << first->href();
        EXPECT_EQ(second->href(), first->href()) << input;
    }
}

}  // namespace
