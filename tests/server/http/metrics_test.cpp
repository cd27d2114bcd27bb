#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "metrics.hpp"

namespace quillbox::server {
namespace {

using std::chrono::milliseconds;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool has_line(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return std::ranges::find(lines, line) != lines.end();
}

struct EscapeCase {
    const char* raw;
    const char* escaped;
};

class LabelEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LabelEscapeTest, EscapesBackslashQuoteAndNewline) { EXPECT_EQ(escape_label_value(GetParam().raw), GetParam().escaped); }

INSTANTIATE_TEST_SUITE_P(Table, LabelEscapeTest,
                         ::testing::Values(EscapeCase{"/api/v1/notes/{id}", "/api/v1/notes/{id}"}, EscapeCase{"a\\b", "a\\\\b"},
                                           EscapeCase{"say \"hi\"", "say \\\"hi\\\""}, EscapeCase{"two\nlines", "two\\nlines"},
                                           EscapeCase{"\\\"\n", "\\\\\\\"\\n"}, EscapeCase{"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
                                           EscapeCase{"", ""}));

// Every line a comment of the two kinds the format knows, or a sample: name, labels, value.
TEST(MetricsExposition, EveryLineIsWellFormed) {
    ServiceMetrics metrics;
    metrics.count_request("/api/v1/notes", 201, milliseconds(3));
    metrics.count_request("/api/v1/notes/{id}", 410, milliseconds(700));
    metrics.count_refusal(Refusal::CreateRate);
    metrics.set_stored(2, 300);
    const std::string text = metrics.exposition({5, 1024});
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex sample(R"re([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? (\+Inf|-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?))re");
    const std::regex comment(R"re(# (HELP [a-zA-Z_:][a-zA-Z0-9_:]* .+|TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram)))re");
    std::string last_help;
    for (const std::string& line : lines_of(text)) {
        EXPECT_TRUE(std::regex_match(line, sample) || std::regex_match(line, comment)) << line;
        // Each family's HELP comes right before its TYPE, naming the same family.
        if (line.starts_with("# HELP ")) last_help = line.substr(7, line.find(' ', 7) - 7);
        if (line.starts_with("# TYPE ")) {
            EXPECT_EQ(line.substr(7, line.find(' ', 7) - 7), last_help);
        }
    }
}

struct ExpositionCase {
    const char* name;
    void (*record)(ServiceMetrics&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

class ExpositionTest : public ::testing::TestWithParam<ExpositionCase> {};

TEST_P(ExpositionTest, ShowsWhatWasCounted) {
    ServiceMetrics metrics;
    GetParam().record(metrics);
    const std::string text = metrics.exposition({3, 4096});
    for (const std::string& line : GetParam().present) EXPECT_TRUE(has_line(text, line)) << "missing: " << line << "\n" << text;
    for (const std::string& part : GetParam().absent) EXPECT_EQ(text.find(part), std::string::npos) << "present: " << part;
}

const std::string kDuration = "quillbox_http_request_duration_seconds";

INSTANTIATE_TEST_SUITE_P(
    Table, ExpositionTest,
    ::testing::Values(
        ExpositionCase{"nothing_counted",
                       [](ServiceMetrics&) {},
                       {"# TYPE quillbox_http_requests_total counter", "# TYPE " + kDuration + " histogram",
                        "# TYPE quillbox_requests_refused_total counter", "quillbox_requests_refused_total{limit=\"head_too_large\"} 0",
                        "quillbox_requests_refused_total{limit=\"storage_quota\"} 0", "quillbox_open_connections 3",
                        "quillbox_body_bytes_held 4096"},
                       // No route has samples yet, and the stored figures are unknown until counted.
                       {"quillbox_http_requests_total{", kDuration + "_bucket", "quillbox_stored_notes", "quillbox_stored_bytes"}},
        ExpositionCase{"requests_by_route_and_status",
                       [](ServiceMetrics& metrics) {
                           metrics.count_request("/api/v1/notes/{id}", 200, milliseconds(1));
                           metrics.count_request("/api/v1/notes/{id}", 200, milliseconds(1));
                           metrics.count_request("/api/v1/notes/{id}", 404, milliseconds(1));
                           metrics.count_request("-", 404, milliseconds(1));
                           metrics.count_request("/no/such/template", 404, milliseconds(1));
                       },
                       {"quillbox_http_requests_total{route=\"/api/v1/notes/{id}\",status=\"200\"} 2",
                        "quillbox_http_requests_total{route=\"/api/v1/notes/{id}\",status=\"404\"} 1",
                        "quillbox_http_requests_total{route=\"unmatched\",status=\"404\"} 2"},
                       {"/no/such/template", "route=\"-\"", "route=\"/api/v1/notes\","}},
        // Buckets are cumulative, bounds inclusive, the slowest request only in +Inf; sum in seconds.
        ExpositionCase{"histogram",
                       [](ServiceMetrics& metrics) {
                           metrics.count_request("/api/v1/notes", 201, milliseconds(5));
                           metrics.count_request("/api/v1/notes", 201, milliseconds(20));
                           metrics.count_request("/api/v1/notes", 507, std::chrono::seconds(15));
                       },
                       {kDuration + "_bucket{route=\"/api/v1/notes\",le=\"0.0025\"} 0",
                        kDuration + "_bucket{route=\"/api/v1/notes\",le=\"0.005\"} 1",
                        kDuration + "_bucket{route=\"/api/v1/notes\",le=\"0.01\"} 1",
                        kDuration + "_bucket{route=\"/api/v1/notes\",le=\"0.025\"} 2",
                        kDuration + "_bucket{route=\"/api/v1/notes\",le=\"10\"} 2",
                        kDuration + "_bucket{route=\"/api/v1/notes\",le=\"+Inf\"} 3",
                        kDuration + "_sum{route=\"/api/v1/notes\"} 15.025", kDuration + "_count{route=\"/api/v1/notes\"} 3"},
                       {kDuration + "_bucket{route=\"/healthz\""}},
        ExpositionCase{"refusals_by_limit",
                       [](ServiceMetrics& metrics) {
                           metrics.count_refusal(Refusal::BodyTooLarge);
                           metrics.count_refusal(Refusal::BodyTooLarge);
                           metrics.count_refusal(rate_refusal(RateKind::Miss));
                           metrics.count_refusal(Refusal::AddressConnectionCap);
                       },
                       {"quillbox_requests_refused_total{limit=\"body_too_large\"} 2",
                        "quillbox_requests_refused_total{limit=\"miss_rate\"} 1",
                        "quillbox_requests_refused_total{limit=\"connections_per_address\"} 1",
                        "quillbox_requests_refused_total{limit=\"create_rate\"} 0"},
                       {}},
        ExpositionCase{"stored_figures",
                       [](ServiceMetrics& metrics) { metrics.set_stored(7, 12345); },
                       {"# TYPE quillbox_stored_notes gauge", "quillbox_stored_notes 7", "quillbox_stored_bytes 12345"},
                       {}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace quillbox::server
