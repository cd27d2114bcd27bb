// The URL layer against web-platform-tests' data files (tests/url/wpt, pinned as its README says).
// Each case that applies to a parser of absolute URLs runs. The cases where this parser answers
// otherwise on purpose are listed, each with its reason, in wpt/differences.json: a listed case
// that stops differing fails, and so does a listed case the data no longer holds, so the list
// stays true.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/url.hpp"

namespace quillbox::url {
namespace {

boost::json::array data_file(const std::string& name) {
    const char* directory = std::getenv("QUILLBOX_TEST_DATA");
    if (directory == nullptr) throw std::runtime_error("QUILLBOX_TEST_DATA is not set: run the tests through ctest");
    std::ifstream in(std::string(directory) + "/url/wpt/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(boost::json::parse(content.str()).as_array());
}

// A text as a JSON string literal, so control characters show in test output.
std::string quoted(const std::string& text) { return boost::json::serialize(boost::json::string(text)); }

// The deliberate differences of one data file: input -> reason.
std::map<std::string, std::string> differences_of(const std::string& file) {
    std::map<std::string, std::string> listed;
    for (const boost::json::value& entry : data_file("differences.json")) {
        const boost::json::object& difference = entry.as_object();
        if (difference.at("file").as_string() != file) continue;
        for (const boost::json::value& input : difference.at("inputs").as_array()) {
            listed.emplace(std::string(input.as_string()), std::string(difference.at("reason").as_string()));
        }
    }
    return listed;
}

// Holds one data file's cases to its list of deliberate differences.
class DifferenceCheck {
public:
    explicit DifferenceCheck(const std::string& file) : file_(file), listed_(differences_of(file)) {}

    // `mismatch` describes how the parser's answer departs from the case's, empty when it does not.
    void expect(const std::string& input, const std::string& mismatch) {
        SCOPED_TRACE(file_ + ", input " + quoted(input));
        const auto difference = listed_.find(input);
        if (difference == listed_.end()) {
            EXPECT_EQ(mismatch, "");
            return;
        }
        seen_.insert(input);
        EXPECT_NE(mismatch, "") << "listed as a deliberate difference (" << difference->second
                                << "), but now matches: take it off the list";
    }

    // Every listed difference must name a case of the file.
    void expect_all_listed_seen() const {
        for (const auto& [input, reason] : listed_) {
            EXPECT_TRUE(seen_.contains(input))
                << file_ << ": listed difference " << quoted(input) << " is not an applicable case of the file";
        }
    }

    std::size_t listed_count() const { return listed_.size(); }

private:
    std::string file_;
    std::map<std::string, std::string> listed_;
    std::set<std::string> seen_;
};

// toascii.json: each input is the host of "https://{input}/x"; the output is the host that URL
// gets, or null where parsing must fail.
TEST(WebPlatformTests, ToAscii) {
    DifferenceCheck check("toascii.json");
    for (const boost::json::value& entry : data_file("toascii.json")) {
        if (!entry.is_object()) continue;  // the file's leading comment
        const std::string input(entry.at("input").as_string());
        const boost::json::value& output = entry.at("output");
        const auto parsed = parse("https://" + input + "/x");
        std::string mismatch;
        if (output.is_null()) {
            if (parsed.has_value()) mismatch = "parsed, host " + parsed->host().value_or("(none)");
        } else if (!parsed.has_value()) {
            mismatch = "failed: " + parsed.error().message;
        } else if (parsed->host() != std::string(output.as_string())) {
            mismatch = "host " + parsed->host().value_or("(none)") + ", expected " + std::string(output.as_string());
        }
        check.expect(input, mismatch);
    }
    check.expect_all_listed_seen();
}

// The components as the data file states them: "search" and "hash" carry their "?" and "#"
// only when non-empty, "host" joins the host and a non-default port.
std::string with_prefix(char prefix, const std::optional<std::string>& component) {
    return component.has_value() && !component->empty() ? prefix + *component : "";
}

std::vector<std::pair<std::string, std::string>> components_of(const Url& url) {
    const std::string hostname = url.host().value_or("");
    const std::string port = url.port().has_value() ? std::to_string(*url.port()) : "";
    return {
        {"href", url.href()},
        {"protocol", url.scheme() + ":"},
        {"username", url.username()},
        {"password", url.password()},
        {"host", port.empty() ? hostname : hostname + ":" + port},
        {"hostname", hostname},
        {"port", port},
        {"pathname", url.pathname()},
        {"search", with_prefix('?', url.query())},
        {"hash", with_prefix('#', url.fragment())},
        {"origin", url.origin()},
    };
}

// How the parser's answer departs from one case of urltestdata.json; empty when it does not.
std::string urltestdata_mismatch(const boost::json::object& expected, const std::expected<Url, ParseError>& parsed) {
    if (expected.contains("failure")) return parsed.has_value() ? "parsed as " + parsed->href() : "";
    if (!parsed.has_value()) return "failed: " + parsed.error().message;
    std::string mismatch;
    for (const auto& [member, actual] : components_of(*parsed)) {
        const boost::json::value* wanted = expected.if_contains(member);
        if (wanted == nullptr) continue;  // "origin" is left out of some cases
        if (actual != std::string(wanted->as_string())) {
            mismatch += member + " " + quoted(actual) + ", expected " + boost::json::serialize(*wanted) + "; ";
        }
    }
    return mismatch;
}

// True when the input begins with a scheme and "//" (nothing stripped first): the URL Standard then
// reads the authority from the input on every path through its states (special or not, file or
// not), so a base URL plays no part in the answer.
bool starts_with_scheme_and_authority(std::string_view input) {
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (input.empty() || !is_alpha(input.front())) return false;
    std::size_t end = 1;
    while (end < input.size() && (is_alpha(input[end]) || (input[end] >= '0' && input[end] <= '9') ||
                                  input[end] == '+' || input[end] == '-' || input[end] == '.')) {
        ++end;
    }
    return input.substr(end).starts_with("://");
}

// urltestdata.json: the cases applicable here are those this parser of absolute URLs answers as
// the data does: every case with a null base (absolute URLs, and inputs that must fail without a
// base), and the cases with a base whose input begins with a scheme and "//", where the base plays
// no part. The other cases with a base test relative resolution, which this parser does not do
// (nothing it serves resolves a reference): they are skipped and counted. "searchParams" is not
// compared: the layer exposes no query parser.
TEST(WebPlatformTests, UrlTestData) {
    DifferenceCheck check("urltestdata.json");
    int without_base = 0;
    int base_plays_no_part = 0;
    int must_fail = 0;
    int relative = 0;
    for (const boost::json::value& entry : data_file("urltestdata.json")) {
        if (!entry.is_object()) continue;  // comments between the cases
        const boost::json::object& test = entry.as_object();
        const std::string input(test.at("input").as_string());
        if (test.at("base").is_null()) {
            ++without_base;
        } else if (starts_with_scheme_and_authority(input)) {
            ++base_plays_no_part;
        } else {
            ++relative;
            continue;
        }
        if (test.contains("failure")) ++must_fail;
        check.expect(input, urltestdata_mismatch(test, parse(input)));
    }
    check.expect_all_listed_seen();
    std::cout << "urltestdata.json: " << without_base + base_plays_no_part << " cases run (" << without_base
              << " without a base, " << base_plays_no_part << " with a base that plays no part; " << must_fail
              << " must fail; " << check.listed_count() << " listed differences), " << relative
              << " relative references skipped\n";
}

}  // namespace
}  // namespace quillbox::url
