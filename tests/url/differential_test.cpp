// Differential tests: our parser against Node's built-in URL class (a WHATWG URL Standard
// implementation), on a table of tricky inputs and on thousands of generated ones.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "url/encoding.hpp"
#include "url/url.hpp"

namespace {

using namespace std::string_literals;

struct Outcome {
    bool ok = false;
    std::string href;
    std::string pathname;
    std::string origin;

    bool operator==(const Outcome&) const = default;
};

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        out.push_back(digits[value >> 4]);
        out.push_back(digits[value & 0x0F]);
    }
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Shows an input with its non-printable and non-ASCII bytes escaped.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        if (value >= 0x20 && value < 0x7F && value != '\\') {
            out.push_back(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", value);
            out += escaped;
        }
    }
    return out;
}

std::string describe(const Outcome& outcome) {
    if (!outcome.ok) return "failure";
    return "href=" + outcome.href + " pathname=" + outcome.pathname + " origin=" + outcome.origin;
}

Outcome parse_with_ours(std::string_view input) {
    const auto url = quillbox::url::parse(input);
    if (!url) return {};
    return {true, url->href(), url->pathname(), url->origin()};
}

struct NodeAnswer {
    Outcome outcome;
    std::string hostname;
    // Where the pathname starts within the href.
    std::size_t path_offset = 0;
};

std::vector<std::string> split_on_spaces(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space == std::string::npos ? space : space - start));
        if (space == std::string::npos) return fields;
        start = space + 1;
    }
}

// Runs the checked-in Node script over all inputs at once and reads back one answer each.
std::vector<NodeAnswer> parse_with_node(const std::vector<std::string>& inputs) {
    const char* data = std::getenv("QUILLBOX_TEST_DATA");
    if (data == nullptr) throw std::runtime_error("QUILLBOX_TEST_DATA is not set");
    const std::filesystem::path script = std::filesystem::path(data) / "url" / "reference_url.js";

    char input_path[] = "/tmp/quillbox-url-inputs-XXXXXX";
    const int fd = mkstemp(input_path);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    close(fd);
    {
        std::ofstream file(input_path, std::ios::binary);
        for (const std::string& input : inputs) file << to_hex(input) << '\n';
    }
    const std::string command = "node '" + script.string() + "' '" + input_path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run node");
    std::string output;
    std::array<char, 65536> chunk{};
    std::size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), got);
    const int status = pclose(pipe);
    std::filesystem::remove(input_path);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("node failed (is Node.js installed and on PATH?): " + command);
    }

    std::vector<NodeAnswer> answers;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = split_on_spaces(line);
        if (fields.size() == 6 && fields[0] == "ok") {
            answers.push_back({{true, from_hex(fields[1]), from_hex(fields[2]), from_hex(fields[3])},
                               from_hex(fields[4]), static_cast<std::size_t>(std::stoul(fields[5]))});
        } else if (fields.size() == 1 && fields[0] == "fail") {
            answers.push_back({});
        } else {
            throw std::runtime_error("unexpected line from node: " + line);
        }
    }
    if (answers.size() != inputs.size()) throw std::runtime_error("node answered for a different number of inputs");
    return answers;
}

// Node 20's URL class (ada 2.9.2) departs from the URL Standard, which we follow, in the ways
// below: three changes of the Standard that it predates, a quirk in shortening file paths, and
// IDNA validation laxer than UTS 46. Each rule rewrites Node's answer into the Standard's for
// its case only and says whether it applied, so that every other difference fails the test.

void replace_in_path(NodeAnswer& node, std::size_t position, std::size_t length, std::string_view text) {
    node.outcome.pathname.replace(position, length, text);
    node.outcome.href.replace(node.path_offset + position, length, text);
}

// The Standard added "^" to the path percent-encode set; Node leaves it as it is. (Only
// hierarchical paths, which begin with "/", use that set.)
bool adopt_caret_in_path(NodeAnswer& node) {
    if (!node.outcome.ok || !node.outcome.pathname.starts_with('/')) return false;
    bool applied = false;
    for (std::size_t at = node.outcome.pathname.find('^'); at != std::string::npos;
         at = node.outcome.pathname.find('^', at)) {
        replace_in_path(node, at, 1, "%5E");
        applied = true;
    }
    return applied;
}

// In an opaque path the Standard writes a space directly before the query or fragment as "%20"
// (so that it can never become a trailing space); Node keeps the space. A raw space can only be
// in an opaque path, and only before "?" or "#" at its end, as trailing spaces are trimmed.
bool adopt_opaque_path_space(NodeAnswer& node) {
    if (!node.outcome.ok || !node.outcome.pathname.ends_with(' ')) return false;
    replace_in_path(node, node.outcome.pathname.size() - 1, 1, "%20");
    return true;
}

// The input as the parser sees it, except for leading C0 controls and spaces (which do not matter
// here).
std::string cleaned_input(std::string_view input) {
    std::string cleaned;
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    while (!cleaned.empty() && static_cast<unsigned char>(cleaned.back()) <= 0x20) cleaned.pop_back();
    return cleaned;
}

bool is_double_dot_segment(std::string_view segment) {
    std::string lower(segment);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A non-special URL whose path ends in a double-dot segment that finds the path already empty
// keeps one empty segment by the Standard ("sc://h/.." is "sc://h/"); Node drops the path.
bool adopt_double_dot_on_empty_path(NodeAnswer& node, std::string_view input) {
    if (!node.outcome.ok || !node.outcome.pathname.empty() || node.outcome.origin != "null") return false;
    const std::string cleaned = cleaned_input(input);
    const std::string_view before_query = std::string_view(cleaned).substr(0, cleaned.find_first_of("?#"));
    const std::size_t slash = before_query.rfind('/');
    if (slash == std::string_view::npos || !is_double_dot_segment(before_query.substr(slash + 1))) return false;
    replace_in_path(node, 0, 0, "/");
    return true;
}

bool has_double_dot_segment(std::string_view input) {
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find_first_of("/\\?#", start), input.size());
        if (is_double_dot_segment(input.substr(start, end - start))) return true;
        if (end == input.size() || input[end] == '?' || input[end] == '#') return false;
        start = end + 1;
    }
    return false;
}

// Shortening a file path keeps a lone first segment that is a drive letter ("c:"); Node also
// keeps one that merely starts like one ("c:x"), so "file:///c:x/.." stays "file:///c:x/" where
// the Standard gives "file:///". Once Node has kept such a segment, its answer is the
// Standard's with that segment in front. Whether it kept one depends on the order of the
// segments, which only a parser knows; so this rule takes Node's answer without that segment
// only where that is exactly our answer, and the input has a double-dot segment.
bool adopt_file_drive_letter_prefix(NodeAnswer& node, std::string_view input, const Outcome& ours) {
    const std::string& path = node.outcome.pathname;
    if (!node.outcome.ok || !node.outcome.href.starts_with("file:") || path.size() < 4 ||
        !std::isalpha(static_cast<unsigned char>(path[1])) || path[2] != ':' || path[3] == '/' ||
        !has_double_dot_segment(cleaned_input(input))) {
        return false;
    }
    NodeAnswer without_segment = node;
    const std::size_t end = path.find('/', 1);
    replace_in_path(without_segment, 0, end == std::string::npos ? path.size() : end,
                    end == std::string::npos ? "/" : "");
    if (without_segment.outcome != ours) return false;
    node = without_segment;
    return true;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS 46's verdict on a domain, from ICU directly, as the error bits that concern the rules Node
// does not apply in full: the Bidi rule of RFC 5893 for every label of a domain name that holds
// right-to-left text, and the validity of Punycode labels ("xn--" labels that do not decode, or
// that decode to ASCII only).
uint32_t uts46_errors_node_overlooks(const std::string& domain) {
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UIDNA, IdnaCloser>(
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
    }();
    std::string output(domain.size() * 4 + 64, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), output.data(),
                           static_cast<int32_t>(output.size()), &info, &status);
    return info.errors & (UIDNA_ERROR_BIDI | UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL);
}

bool is_special_href(std::string_view href) {
    for (const std::string_view scheme : {"ftp:", "file:", "http:", "https:", "ws:", "wss:"}) {
        if (href.starts_with(scheme)) return true;
    }
    return false;
}

// Node accepts some domains that UTS 46 rejects; by the Standard such a URL is no URL.
bool adopt_uts46_rejection(NodeAnswer& node, uint32_t bits) {
    if (!node.outcome.ok || !is_special_href(node.outcome.href) || node.hostname.empty() ||
        node.hostname.front() == '[' || (uts46_errors_node_overlooks(node.hostname) & bits) == 0) {
        return false;
    }
    node.outcome = {};
    return true;
}

struct Comparison {
    int mismatches = 0;
    int parsed = 0;
    int failed = 0;
    int caret_in_path = 0;
    int opaque_path_space = 0;
    int double_dot_on_empty_path = 0;
    int file_drive_letter_prefix = 0;
    int bidi_rule = 0;
    int punycode = 0;
    std::string report;

    std::string summary() const {
        return std::to_string(parsed) + " parsed, " + std::to_string(failed) + " failed; known departures of " +
               "Node: " + std::to_string(caret_in_path) + " \"^\" in path, " + std::to_string(opaque_path_space) +
               " opaque-path space, " + std::to_string(double_dot_on_empty_path) + " \"..\" on empty path, " +
               std::to_string(file_drive_letter_prefix) + " drive-letter prefix, " + std::to_string(bidi_rule) +
               " Bidi rule, " + std::to_string(punycode) + " Punycode";
    }
};

Comparison compare_with_node(const std::vector<std::string>& inputs) {
    const std::vector<NodeAnswer> answers = parse_with_node(inputs);
    Comparison comparison;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        NodeAnswer node = answers[i];
        comparison.caret_in_path += adopt_caret_in_path(node);
        comparison.opaque_path_space += adopt_opaque_path_space(node);
        comparison.double_dot_on_empty_path += adopt_double_dot_on_empty_path(node, inputs[i]);
        comparison.bidi_rule += adopt_uts46_rejection(node, UIDNA_ERROR_BIDI);
        comparison.punycode += adopt_uts46_rejection(node, UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL);
        const Outcome ours = parse_with_ours(inputs[i]);
        comparison.file_drive_letter_prefix += adopt_file_drive_letter_prefix(node, inputs[i], ours);
        (ours.ok ? comparison.parsed : comparison.failed) += 1;
        if (ours == node.outcome) continue;
        if (++comparison.mismatches <= 40) {
            comparison.report += "input:  " + printable(inputs[i]) + "\n  node: " + describe(node.outcome) +
                                 "\n  ours: " + describe(ours) + "\n";
        }
    }
    return comparison;
}

// Inputs chosen to reach every state of the parser and each rule of host parsing.
const std::vector<std::string> tricky_inputs = {
    // Schemes, trimming, tabs and newlines.
    "http://example.com", "HTTP://EXAMPLE.COM/", "  http://example.com/ \x01\x1F", "\x00http://a/\x00"s,
    "h\tt\nt\rp://ex\tample.com/p\na\rth?q\tq#f\nf", "http:", "https:", "ws:", "file:", "sc:", "a+b-c.d:x",
    "1http://a/", "", "   ", "://a", "http//a", "//a/b", "/path", "?q", "#f", "a", "é:x",
    // Special authority slashes.
    "http:example.com", "http:/example.com", "http:\\\\example.com\\a\\b", "http:////example.com///",
    "https:\\/\\/example.com", "ws:/\\/\\x", "http:/", "http://", "http:///", "http://?", "http://#",
    // Userinfo.
    "http://user:pass@host/", "http://user@host", "http://@host", "http://:@host", "http://:pass@host",
    "http://a@b@c/", "http://a:b:c@d/", "http://us er:p@ss w@host/", "http://ü:ö@host/",
    "http://%61:%62@host/", "http://a;b=c[d]|e^f@host/", "http://user@/", "http://user:pass@",
    "http://user@:80/", "sc://user@/", "sc://user:pass@host:1/", "http://@@host", "http://a/b@c",
    "http://a?b@c", "http://a#b@c", "http://a\\b@c", "sc://a\\b@c",
    // Ports.
    "http://h:80/", "http://h:0080/", "http://h:81", "https://h:443", "https://h:80", "ws://h:80",
    "wss://h:443", "ftp://h:21", "ftp://h:22", "file://h:1/", "sc://h:80", "http://h:", "http://h:/",
    "http://h:65535", "http://h:65536", "http://h:99999999999999999999", "http://h:8x", "http://h:-1",
    "http://h: 1", "http://h:1 ", "http://:80", "sc://:80", "sc://h:", "http://h:1:2", "http://[::1]:8080",
    // IPv4 forms.
    "http://1.2.3.4", "http://0x7f.1", "http://0177.0.0.1", "http://127.1", "http://127.0.1",
    "http://4294967295", "http://4294967296", "http://0xffffffff", "http://0x100000000", "http://1.2.3.256",
    "http://1.2.65535", "http://1.2.65536", "http://1.16777215", "http://1.16777216", "http://256.1.1.1",
    "http://1.2.3.4.5", "http://1.2.3.4.", "http://1.2.3.4..", "http://.1.2.3.4", "http://09.1",
    "http://08", "http://0x", "http://0X.0x.0", "http://0xg", "http://foo.09", "http://foo.0x",
    "http://foo.0xg", "http://foo.1a", "http://1a", "http://%31%2e%32", "http://１.２.３.４",
    "http://0x1.0x2.0x3.0x4", "http://00000000000000000001", "http://0x0000000000000001",
    "http://1.0x00000000000000000000100", "http://999999999999999999999999", "sc://1.2.3.4", "sc://0x7f.1",
    "file://0x7f.1/x", "http://example.255", "http://a.b.c.0", "http://0.", "http://.",
    // IPv6 forms.
    "http://[::1]", "http://[::]", "http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8:9]",
    "http://[1:0:0:2::3:0]", "http://[0:0:1:0:0:0:0:1]", "http://[1:0:0:0:1:0:0:0]", "http://[::ffff:1.2.3.4]",
    "http://[::1.2.3.4]", "http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:7:1.2.3.4]",
    "http://[::1.2.3]", "http://[::1.2.3.4.5]", "http://[::01.2.3.4]", "http://[::1.2.3.256]",
    "http://[::.1.2.3]", "http://[ffff::127.0.xyz.1]", "http://[:1]", "http://[1:]", "http://[1::1::1]",
    "http://[1:2:3!:4]", "http://[12345::]", "http://[0001:0002::]", "http://[FFFF::]", "http://[::1",
    "http://::1]", "http://[::1]x", "http://[]", "http://[", "http://[::%31]", "http://[::1%5D",
    "sc://[::1]", "sc://[::1", "sc://[::1]]", "sc://[x]", "file://[::1]/p", "http://[::1]:",
    // Domains, IDNA and forbidden code points.
    "http://münchen.de", "http://MÜNCHEN.de", "http://xn--mnchen-3ya.de", "http://faß.de", "http://ＡＢＣ.com",
    "http://a。b．c｡d", "http://☕.example", "http://xn--53h.example", "http://xn--a.com", "http://xn--.com",
    "http://XN--53H.example", "http://xn--xn--a-ecp.com", "http://xn--u-.com", "http://xn---poec.com", "http://xn--8i7caa.com", "http://a..b",
    "http://-a-.com", "http://ab--c.com", "http://a.-b.c", "http://" + std::string(70, 'a') + ".com",
    "http://" + std::string(300, 'b'), "http://a\u200Db.com", "http://\u0915\u094D\u200D\u0937.com",
    "http://a\u200Cb.com", "http://\u0627\u0031.com", "http://\u05D0a.com", "http://a\u05D0.com",
    "http://\u0661\u06F1.com", "http://\u0300a.com", "http://a\u00ADb.com", "http://\u00AD/",
    "http://%C2%AD/", "http://a\uFE0Fb", "http://%E2%98%95.com", "http://%ef%bc%a1.com", "http://%FF.com",
    "http://%C3.com", "http://%zz.com", "http://a%.com", "http://a%2e.com", "http://a%00b", "http://a b",
    "http://a%20b", "http://a<b", "http://a>b", "http://a^b", "http://a|b", "http://a%7Cb", "http://a\x7F b",
    "http://a\x01" "b", "http://a%01b", "http://a%7Fb", "http://a\"b", "http://a`b", "http://a{b}", "http://a*b",
    "http://a_b", "http://a'b", "http://a~b", "http://a$b&c", "http://a!b", "http://a=b;c,d+e",
    "http://exa%23mple.org", "http://\uFFFD.com", "http://\xFF.com", "http://\xC0\x80.com", "http://\u2028.com",
    "http://\U0001F600.com", "http://\U000E0001.com", "http://\U0002EBF0.com", "http://\U0001CC00.com",
    "http://\u0640.com", "http://localhost", "http://LOCALHOST", "http://example.com.", "http://example.com..",
    // Opaque hosts.
    "sc://host", "sc://HOST", "sc://h%C3%A9", "sc://hé", "sc://a b", "sc://a%20b", "sc://a<b", "sc://a^b",
    "sc://a|b", "sc://a\x01" "b", "sc://a\x7F", "sc://%00", "sc://\u00AD", "sc://xn--a", "sc://-a-", "sc://",
    "sc://?q", "sc://#f", "sc:///p", "sc:////p", "sc://a:b@", "sc://@h",
    // Paths and dot segments.
    "http://h/a/./b/../c", "http://h/a/%2e/b/%2E%2e/c", "http://h/a/.%2e/b", "http://h/a/%2e./b",
    "http://h/..", "http://h/../..", "http://h/a/..", "http://h/a/.", "http://h/a/..?q", "http://h/a/.#f",
    "http://h/.a/..b/...", "http://h/%2e%2e%2e", "http://h/a\\b\\..\\c", "sc://h/a\\b\\..\\c", "http://h//a//",
    "http://h/a b/\"c\"/<d>/`e`/{f}/^g^/|h|", "http://h/ü/☕/%/%zz/%2F/?", "http://h/a?b/../c",
    "http://h/\x00\x1F\x7F"s, "http://h/#?", "sc:/a/../b", "sc:/..//x", "sc:/a/..//x", "sc:/.//x", "sc:/./x",
    "sc://h/.%2E/x", "sc://h/../../x", "sc:/", "sc:/.", "sc:/..", "sc://h", "sc://h/", "sc:/a/b/%2e%2E/",
    "web+demo:/.//not-a-host/", "web+demo:/path/..//not-a-host/",
    // Opaque paths.
    "mailto:someone@example.com", "data:text/plain,hello world", "sc:a b", "sc:a b?c", "sc:a b#c", "sc:a  ?c",
    "sc:a ?", "sc:a #", "sc: ?", "javascript:alert(1)", "sc:\x01\x7F", "sc:ü☕", "sc:%zz", "sc:a/../b",
    "sc:\\\\a", "urn:isbn:9780307476463", "sc:?q", "sc:#f",
    // Queries and fragments.
    "http://h/?a b\"c#d", "http://h/?'", "sc://h/?'", "http://h/?<>`{}|^", "http://h/?ü☕", "http://h/?%zz%41",
    "http://h/?#", "http://h/#a b\"c<d>e`f", "http://h/#ü#?", "http://h/#\x01\x7F", "http://h/?q#f?g",
    "sc:x?a b#c d", "http://h?", "http://h#",
    // File URLs and Windows drive letters.
    "file:///C:/a/b", "file:///C|/a", "file://C:/a", "file://c|/a", "file:C:/a", "file:/C:/a", "file:c|",
    "file:///C:/..", "file:///C:/../..", "file:///C:/a/../..", "file://localhost/x", "file://LOCALHOST/x",
    "file://loc%61lhost/x", "file://localhost", "file://host/x", "file://host:80/x", "file://user@host/x",
    "file://[::1]/x", "file://xn--53h/x", "file://münchen/x", "file:///x", "file:////x", "file://///x",
    "file:\\\\host\\x", "file:\\C:\\x", "file:x", "file:.", "file:..", "file:/..", "file:?q", "file:#f",
    "file://host?q", "file://host#f", "file://C:", "file://C:?q", "file:///C:", "file:///C", "file:///C:a",
    "file:///ab:/x", "file:///1:/x", "file:c:\\a\\..\\..\\b", "file:///c:/./../x", "file:///%43%3A/x",
    "file://h/C:/x", "file://h/C|", "FILE://HOST/X", "file:///a:b/..", "file:///a:b/c/../..",
    "file:/a:b:c@d/../%", "file:///C:x/../y", "file://a b/", "file://a%20b/", "file://%zz/",
    // Blob URLs and origins.
    "blob:https://example.com:443/uuid", "blob:http://example.com:8080/x", "blob:file:///x", "blob:ftp://a/",
    "blob:ws://a/", "blob:blob:https://a/", "blob:sc://a/", "blob:https://", "blob:", "blob:x",
    "blob:https://user:pw@example.com/", "BLOB:HTTPS://EXAMPLE.COM/", "blob://example.com/x",
};

TEST(UrlDifferential, TrickyInputsParseAsNodeParsesThem) {
    const Comparison comparison = compare_with_node(tricky_inputs);
    EXPECT_EQ(comparison.mismatches, 0) << comparison.report;
    std::printf("%zu tricky inputs: %s\n", tricky_inputs.size(), comparison.summary().c_str());
}

// Builds inputs from pieces that exercise one feature each, mixed at random.
class InputGenerator {
public:
    explicit InputGenerator(std::uint32_t seed) : random_(seed) {}

    std::string next() {
        std::string input;
        switch (below(10)) {
            case 0:
                input = noise(1 + below(24));
                break;
            case 1:
                input = scheme() + ":" + opaque_path() + optional_query() + optional_fragment();
                break;
            case 2:
                input = file_url();
                break;
            default:
                input = authority_url();
                break;
        }
        if (chance(15)) input = scatter_whitespace(input);
        if (chance(8)) input = mutate_bytes(input);
        return input;
    }

private:
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(random_() % bound); }
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[below(static_cast<std::uint32_t>(items.size()))];
    }

    std::string scheme() {
        static const std::vector<std::string> schemes = {
            "http", "https", "HTTP", "Https", "ws", "wss", "ftp", "file", "sc", "non-special", "blob", "data",
            "mailto", "a+b-c.d", "x", "javascript", "urn", "git", "foo1", "1abc", "ht tp", "",
        };
        return pick(schemes);
    }

    std::string authority_url() {
        static const std::vector<std::string> separators = {
            "://", "://", "://", ":", ":/", ":\\\\", ":///", "://\\", ":\\/", ":////",
        };
        std::string scheme_text = scheme();
        if (scheme_text == "blob" && chance(70)) {
            return "blob:" + authority_url_for(pick(std::vector<std::string>{"http", "https", "ftp", "file", "sc"}),
                                               "://");
        }
        return authority_url_for(scheme_text, pick(separators));
    }

    std::string authority_url_for(const std::string& scheme_text, const std::string& separator) {
        return scheme_text + separator + userinfo() + host() + port() + path() + optional_query() +
               optional_fragment();
    }

    std::string file_url() {
        static const std::vector<std::string> starts = {
            "file://", "file:///", "file:", "file:/", "file:\\\\", "file:////", "FILE://", "file://localhost/",
            "file://LocalHost", "file://host", "file://loc%61lhost", "file://[::1]", "file://1.2.3.4",
        };
        static const std::vector<std::string> drives = {"", "", "C:", "c|", "/C:", "/c|", "Z:/", "CC:", "1:"};
        return pick(starts) + pick(drives) + path() + optional_query() + optional_fragment();
    }

    std::string userinfo() {
        static const std::vector<std::string> infos = {
            "user@", "user:pass@", ":@", "@", ":pass@", "a:b:c@", "a@b@", "us er:p w@", "ü:☕@", "%61%3A@",
            "a/b@", "x;y=z@", "[a]@", "a\\b@",
        };
        return chance(75) ? "" : pick(infos);
    }

    std::string host() {
        static const std::vector<std::string> fixed = {
            "example.com", "EXAMPLE.COM", "localhost", "münchen.de", "xn--mnchen-3ya.de", "faß.de", "☕.example",
            "xn--53h.example", "ＡＢＣ.com", "a。b", "xn--a.com", "xn--", "a..b", "-a-.com", "ab--c.com", "",
            "1.2.3.4", "0x7f.1", "0177.0.0.1", "127.1", "4294967295", "4294967296", "1.2.3.256", "09.1", "0x",
            "foo.09", "foo.0x", "1.2.3.4.", "1.2.3.4..", "example.com.", "[::1]", "[1:2:3:4:5:6:7:8]",
            "[::ffff:1.2.3.4]", "[1::]", "[::1", "[1::1::1]", "[0:0:0:0:0:0:0:0]", "[1:0:0:2::]", "[::1.2.3]",
            "[FEDC:BA98::3210]", "a b", "a%20b", "a%41", "%zz", "a<b", "a^b", "a|b", "%E2%98%95", "%C3%A9",
            "%FF", "é", "a\u200Db", "\u0627\u0031", "\u05D0a", "a\u00ADb", "%00", "a%2Eb", "a.b.c.d.e",
        };
        if (chance(40)) return pick(fixed);
        std::string text;
        const std::uint32_t labels = 1 + below(4);
        for (std::uint32_t i = 0; i < labels; ++i) {
            if (i > 0) text.push_back(chance(90) ? '.' : '\x01');
            text += label();
        }
        if (chance(10)) text.push_back('.');
        return text;
    }

    std::string label() {
        switch (below(8)) {
            case 0:
                return unicode_text(1 + below(6));
            case 1:
                return "xn--" + ascii_from("abcdefghijklmnopqrstuvwxyz0123456789-", 1 + below(8));
            case 2:
                return number_text();
            case 3:
                return ascii_from("abcXYZ019-_%~!$&'()*+,;=", 1 + below(6));
            default:
                return ascii_from("abcdefghijklmnopqrstuvwxyzABC0123456789-", 1 + below(10));
        }
    }

    std::string number_text() {
        switch (below(4)) {
            case 0:
                return "0x" + ascii_from("0123456789abcdefABCDEF", below(9));
            case 1:
                return "0" + ascii_from("01234567", below(12));
            case 2:
                return std::to_string(random_() % 300);
            default:
                return std::to_string(random_());
        }
    }

    std::string port() {
        static const std::vector<std::string> ports = {
            ":", ":80", ":443", ":21", ":0", ":08", ":65535", ":65536", ":99999999999", ":8x", ":-1", ": 1", ":1:2",
        };
        if (chance(70)) return "";
        if (chance(30)) return ":" + std::to_string(random_() % 70000);
        return pick(ports);
    }

    std::string path() {
        static const std::vector<std::string> segments = {
            "a", "b", ".", "..", "%2e", "%2E%2e", ".%2e", "%2e.", "...", "C:", "c|", "", "a b", "ü", "%",
            "%zz", "%2F", "\"<>`{}^|", "☕", "\x01", "\x7F", "@", ":", ";=", "~!$&'()*+,", "x y z",
        };
        std::string text;
        const std::uint32_t count = below(6);
        for (std::uint32_t i = 0; i < count; ++i) {
            text.push_back(chance(85) ? '/' : '\\');
            text += chance(85) ? pick(segments) : unicode_text(1 + below(3));
        }
        return text;
    }

    std::string opaque_path() {
        static const std::vector<std::string> pieces = {
            "text", "a b", " ", "  ", "/", "\\", "%", "%20", "ü", "\x01", "\x7F", "..", "a@b", ":", "☕", "\"<>",
        };
        std::string text;
        const std::uint32_t count = below(5);
        for (std::uint32_t i = 0; i < count; ++i) text += pick(pieces);
        return text;
    }

    std::string optional_query() { return chance(30) ? "?" + free_text() : ""; }
    std::string optional_fragment() { return chance(30) ? "#" + free_text() : ""; }

    std::string free_text() {
        static const std::vector<std::string> pieces = {
            "a", "=", "&", " ", "\"", "'", "<", ">", "`", "#", "?", "{", "}", "|", "^", "%", "%41", "%zz", "ü",
            "☕", "\x01", "\x7F", "/", "\\", "[", "]", "~",
        };
        std::string text;
        const std::uint32_t count = below(6);
        for (std::uint32_t i = 0; i < count; ++i) text += pick(pieces);
        return text;
    }

    // Code points from scripts and blocks that exercise UTS 46: mappings, Bidi, joiners,
    // combining marks, ignored and disallowed code points, and code points from newer Unicode.
    std::string unicode_text(std::uint32_t length) {
        static const std::vector<std::pair<char32_t, char32_t>> ranges = {
            {0x61, 0x7A},       {0x41, 0x5A},       {0xC0, 0x24F},      {0x370, 0x3FF},     {0x400, 0x4FF},
            {0x591, 0x5F4},     {0x600, 0x6FF},     {0x900, 0x97F},     {0x300, 0x36F},     {0x200B, 0x200F},
            {0x3000, 0x303F},   {0x4E00, 0x4E80},   {0xFF01, 0xFF5E},   {0x1F300, 0x1F64F}, {0x2000, 0x206F},
            {0xFFF0, 0xFFFF},   {0xE0000, 0xE007F}, {0x1E900, 0x1E95F}, {0xAC00, 0xAC40},   {0x2160, 0x218F},
            {0x2460, 0x24FF},   {0xFB00, 0xFB4F},   {0xFE00, 0xFE0F},   {0x80, 0x9F},       {0x1E00, 0x1EFF},
            {0x0E00, 0x0E7F},   {0x10FFFE, 0x10FFFF}, {0x2EBF0, 0x2EC10}, {0x1CC00, 0x1CC40}, {0x31350, 0x31360},
        };
        std::string text;
        for (std::uint32_t i = 0; i < length; ++i) {
            const auto& [first, last] = pick(ranges);
            quillbox::url::append_utf8(text, first + below(static_cast<std::uint32_t>(last - first + 1)));
        }
        return text;
    }

    std::string ascii_from(std::string_view alphabet, std::uint32_t length) {
        std::string text;
        for (std::uint32_t i = 0; i < length; ++i) text.push_back(alphabet[below(static_cast<std::uint32_t>(alphabet.size()))]);
        return text;
    }

    // Short strings of the characters that steer the parser.
    std::string noise(std::uint32_t length) {
        static const std::vector<std::string> pieces = {
            "h", "t", "p", "s", "f", "i", "l", "e", ":", "/", "\\", "@", "[", "]", ".", "0", "1", "x", "%",
            "?", "#", "a", " ", "\t", "ü", "://", "http", "file", "::", "[::", "%2e", "..", "C:", "|",
        };
        std::string text;
        for (std::uint32_t i = 0; i < length; ++i) text += pick(pieces);
        return text;
    }

    std::string scatter_whitespace(const std::string& input) {
        static const std::vector<std::string> blanks = {"\t", "\n", "\r", " ", "\x01", "\x1F", "\x00"s};
        std::string text = input;
        const std::uint32_t count = 1 + below(3);
        for (std::uint32_t i = 0; i < count; ++i) {
            text.insert(below(static_cast<std::uint32_t>(text.size() + 1)), pick(blanks));
        }
        return text;
    }

    // Overwrites or inserts single bytes, ill-formed UTF-8 included.
    std::string mutate_bytes(const std::string& input) {
        static const std::vector<char> bytes = {
            '\x80', '\xBF', '\xC0', '\xC3', '\xE2', '\xED', '\xF0', '\xF4', '\xF5', '\xFF', '%', '/', '.', ':', '@',
        };
        std::string text = input;
        const std::uint32_t count = 1 + below(3);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t at = below(static_cast<std::uint32_t>(text.size() + 1));
            if (at < text.size() && chance(50)) {
                text[at] = pick(bytes);
            } else {
                text.insert(text.begin() + at, pick(bytes));
            }
        }
        return text;
    }

    std::mt19937 random_;
};

TEST(UrlDifferential, GeneratedInputsParseAsNodeParsesThem) {
    constexpr std::uint32_t seed = 20240611;
    constexpr int count = 20000;
    InputGenerator generator(seed);
    std::vector<std::string> inputs;
    inputs.reserve(count);
    for (int i = 0; i < count; ++i) inputs.push_back(generator.next());
    const Comparison comparison = compare_with_node(inputs);
    EXPECT_EQ(comparison.mismatches, 0) << comparison.report;
    std::printf("%d generated inputs (seed %u): %s\n", count, seed, comparison.summary().c_str());
}

// The same generated inputs, read back: a serialization parses again to itself.
TEST(UrlSerialization, GeneratedUrlsReadBackUnchanged) {
    InputGenerator generator(20240612);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string input = generator.next();
        const auto url = quillbox::url::parse(input);
        if (!url) continue;
        ++parsed;
        const auto again = quillbox::url::parse(url->href());
        ASSERT_TRUE(again.has_value()) << printable(input) << " -> " << url->href();
        ASSERT_EQ(again->href(), url->href()) << printable(input);
        ASSERT_EQ(again->origin(), url->origin()) << printable(input);
    }
    EXPECT_GT(parsed, 5000);
}

}  // namespace
