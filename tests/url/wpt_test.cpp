// The URL layer against web-platform-tests' data files (tests/url/wpt, pinned as its README says).
// Each case that applies to a parser of absolute URLs runs; a deliberate difference is listed
// below with its reason, and a listed case that stops differing fails too, so the list stays true.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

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
    return boost::json::parse(content.str()).as_array();
}

// Inputs of toascii.json where this parser answers otherwise on purpose, with the reason.
const std::map<std::string, std::string> kToAsciiDifferences = {
    {"1.\u064A",
     "Debian's ICU 72 (UTS 46 for Unicode 15.0) applies the RFC 5893 Bidi Rule to every label of a domain "
     "that holds right-to-left text, and the label \"1\" begins with a European digit; the data follows a "
     "later reading that accepts it. The mirror case \"\u064A.1\" fails in both."},
};

// toascii.json: each input is the host of "https://{input}/x"; the output is the host that URL
// gets, or null where parsing must fail.
TEST(WebPlatformTests, ToAscii) {
    for (const boost::json::value& entry : data_file("toascii.json")) {
        if (!entry.is_object()) continue;  // the file's leading comment
        const std::string input(entry.at("input").as_string());
        const boost::json::value& output = entry.at("output");
        const auto parsed = parse("https://" + input + "/x");
        const bool expected_failure = output.is_null();
        const bool matches = expected_failure ? !parsed.has_value()
                                              : parsed.has_value() && parsed->host() == std::string(output.as_string());
        SCOPED_TRACE(input);
        if (kToAsciiDifferences.contains(input)) {
            EXPECT_FALSE(matches) << "listed as a difference, but now matches";
            continue;
        }
        if (expected_failure) {
            EXPECT_FALSE(parsed.has_value()) << "parsed, host " << parsed->host().value_or("(none)");
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
            EXPECT_EQ(parsed->host(), std::string(output.as_string()));
        }
    }
}

}  // namespace
}  // namespace quillbox::url
