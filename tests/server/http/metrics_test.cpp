/*
 * Tests the metrics text exposition and the reading of process figures. ServiceMetrics gathers
 * counts through count_request, count_refusal, count_database_error and its setters, and
 * exposition renders them along with figures passed in at call time: open connections, body bytes
 * held, an optional database state and optional pool figures. One test checks every rendered line
 * against the format's grammar, and a table checks which lines appear or stay out after given
 * recordings. Label escaping has its own table, and read_process_figures is compared with what the
 * process observes through getrlimit, an opened file and its CPU clock.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "metrics.hpp"
#include "process_figures.hpp"

namespace quillbox::server {
namespace {

using std::chrono::milliseconds;

// Splits on newlines; a trailing newline yields no empty last line, since getline fails once the
// stream is exhausted.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Matches whole lines only, so a sample with the same name but another value does not count as
// present.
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

// Plain route templates and non-ASCII bytes pass unchanged; in the fifth row each of backslash,
// quote and newline gains one backslash, the newline written as backslash and n.
INSTANTIATE_TEST_SUITE_P(Table, LabelEscapeTest,
                         ::testing::Values(EscapeCase{"/api/v1/notes/{id}", "/api/v1/notes/{id}"}, EscapeCase{"a\\b", "a\\\\b"},
                                           EscapeCase{"say \"hi\"", "say \\\"hi\\\""}, EscapeCase{"two\nlines", "two\\nlines"},
                                           EscapeCase{"\\\"\n", "\\\\\\\"\\n"}, EscapeCase{"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
                                           EscapeCase{"", ""}));

// Every line a comment of the two kinds the format knows, or a sample: name, labels, value.
TEST(MetricsExposition, EveryLineIsWellFormed) {
    // Each kind of recording is made so that every family has samples to check, including a
    // version holding quotes that must come out escaped.
    ServiceMetrics metrics;
    metrics.count_request("/api/v1/notes", 201, milliseconds(3));
    metrics.count_request("/api/v1/notes/{id}", 410, milliseconds(700));
    metrics.count_refusal(Refusal::CreateRate);
    metrics.set_stored(2, 300);
    metrics.count_database_error(database_unavailable("storage: timed out"));
    // The 250 ms beyond the whole second make the timestamp fractional, exercising the decimal
    // part of the value pattern.
    metrics.set_last_purge(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250)));
    metrics.set_version("1.2.3 \"beta\"");
    // Figures supplied at render time, in the order the table below relies on: open connections,
    // body bytes held, database state and pool figures.
    const std::string text = metrics.exposition({5, 1024, true, PoolFigures{4, 1, 3, 0.25}});
    ASSERT_FALSE(text.empty());
    // The format needs the last line ended by a newline too.
    EXPECT_EQ(text.back(), '\n');
    // A sample is a metric name, an optional braced list of name="value" labels whose values allow
    // only escaped backslash, quote or newline, one space, and a value that is +Inf or a decimal
    // with optional fraction and exponent.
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

// present lists whole lines that must appear; absent lists fragments that must appear nowhere, so
// a bare metric name rules out its whole family.
struct ExpositionCase {
    const char* name;
    void (*record)(ServiceMetrics&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // Left empty, the exposition gets no database state or pool, and the nothing_counted row shows
    // those families are then omitted.
    std::optional<bool> database_up = std::nullopt;
    std::optional<PoolFigures> pool = std::nullopt;
};

class ExpositionTest : public ::testing::TestWithParam<ExpositionCase> {};

TEST_P(ExpositionTest, ShowsWhatWasCounted) {
    ServiceMetrics metrics;
    GetParam().record(metrics);
    // Every row passes the same connection and byte figures, 3 and 4096.
    const std::string text = metrics.exposition({3, 4096, GetParam().database_up, GetParam().pool});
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
                       {"quillbox_http_requests_total{", kDuration + "_bucket", "quillbox_stored_notes", "quillbox_stored_bytes",
                        // Nor is the database's state without a check, nor a purge before the first, nor a
                        // pool the store does not have.
                        "quillbox_database_up", "quillbox_last_purge", "quillbox_database_pool"}},
        ExpositionCase{"requests_by_route_and_status",
                       [](ServiceMetrics& metrics) {
                           // The absent fragment route="/api/v1/notes", ends in quote and comma so
                           // it cannot match the {id} route's labels, confirming that a route
                           // never counted gets no series.
                           metrics.count_request("/api/v1/notes/{id}", 200, milliseconds(1));
                           metrics.count_request("/api/v1/notes/{id}", 200, milliseconds(1));
                           metrics.count_request("/api/v1/notes/{id}", 404, milliseconds(1));
                           // Both the dash and a path that is no known template fold into one
                           // unmatched series, giving 2 on its 404 line, and neither raw string
                           // appears as a label.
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
                           // Traced: 5 ms meets the 0.005 bound exactly and counts there, 20 ms
                           // first lands under 0.025, and 15 s exceeds the top bound of 10 so only
                           // +Inf holds all three; the sum 0.005 + 0.020 + 15 gives 15.025.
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
                           // A refusal built from RateKind::Miss is reported under the miss_rate
                           // label, and limits never hit still show 0.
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
                       {}},
        // An answer the database could not serve is counted unavailable; a 500 is its failure only when
        // the store reported it; the quota's 507 and the HTTP layer's own 503 are neither.
        ExpositionCase{"database_errors_by_kind",
                       [](ServiceMetrics& metrics) {
                           metrics.count_database_error(database_unavailable("storage: could not connect"));
                           metrics.count_database_error(database_unavailable("readiness: no answer"));
                           // The same 500 reply counts once as failed while its database_fault
                           // says failed, then not at all once reset to none, whatever its fault
                           // text says.
                           Reply failed = error_reply(500, "INTERNAL_ERROR", "Internal server error");
                           failed.fault = "storage: disk I/O error";
                           failed.database_fault = DatabaseFault::failed;
                           metrics.count_database_error(failed);
                           failed.fault = "exception: bad_alloc";
                           failed.database_fault = DatabaseFault::none;
                           metrics.count_database_error(failed);
                           // The 503, the 507 and the 200 add nothing, so only the unavailable and
                           // failed series carry counts.
                           metrics.count_database_error(error_reply(503, "OVERLOADED", "busy"));
                           metrics.count_database_error(error_reply(507, "INSUFFICIENT_STORAGE", "full"));
                           metrics.count_database_error(Reply{200, "{}", {}});
                       },
                       {"# TYPE quillbox_database_errors_total counter", "quillbox_database_errors_total{kind=\"unavailable\"} 2",
                        "quillbox_database_errors_total{kind=\"failed\"} 1"},
                       {}},
        ExpositionCase{"database_up_and_down",
                       [](ServiceMetrics&) {},
                       {"# TYPE quillbox_database_up gauge", "quillbox_database_up 0"},
                       {},
                       false},
        ExpositionCase{"connection_pool",
                       [](ServiceMetrics&) {},
                       {"quillbox_database_pool_connections 4", "quillbox_database_pool_in_use 3",
                        "# TYPE quillbox_database_pool_waits_total counter", "quillbox_database_pool_waits_total 17",
                        "quillbox_database_pool_wait_seconds_total 2.5"},
                       {},
                       std::nullopt,
                       PoolFigures{4, 3, 17, 2.5}},
        ExpositionCase{"last_purge_and_build",
                       [](ServiceMetrics& metrics) {
                           // The milliseconds render as seconds, the 250 ms kept as .25.
                           metrics.set_last_purge(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250)));
                           metrics.set_version("1.2.3");
                       },
                       {"# TYPE quillbox_last_purge_timestamp_seconds gauge", "quillbox_last_purge_timestamp_seconds 1700000000.25",
                        "# TYPE quillbox_build_info gauge", "quillbox_build_info{version=\"1.2.3\"} 1"},
                       {}}),
    [](const auto& test) { return std::string(test.param.name); });

// Against what the process can tell of itself another way.
TEST(ProcessFigures, DescribeThisProcess) {
    // Two readings around one open file: the stream holds one more descriptor, so the count must
    // rise by exactly one while it stays open.
    const auto before = read_process_figures();
    ASSERT_TRUE(before.has_value());
    std::FILE* opened = std::fopen("/proc/self/stat", "r");
    ASSERT_NE(opened, nullptr);
    const auto while_open = read_process_figures();
    // Closed only after the second reading, which must still see the descriptor.
    std::fclose(opened);
    ASSERT_TRUE(while_open.has_value());
    EXPECT_EQ(while_open->open_fds, before->open_fds + 1);

    rlimit descriptors{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    // max_fds must equal the soft limit, rlim_cur.
    EXPECT_EQ(before->max_fds, static_cast<std::int64_t>(descriptors.rlim_cur));
    // 1 << 20 is one MiB, a low floor for resident memory.
    EXPECT_GT(before->resident_memory_bytes, 1 << 20);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The clock ticks of the start time, and the boot time's whole seconds, allow a little slack.
    EXPECT_LE(before->start_time_seconds, now + 1);
    // The start time must fall within the last hour, allowing for a slow test run.
    EXPECT_GT(before->start_time_seconds, now - 3600);

    // A fifth of a second of CPU time spent shows, at the figure's resolution of clock ticks.
    const auto cpu_now = [] {
        timespec spent{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
        return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    };
    // Spins rather than sleeps so that the process really spends CPU time; the empty body just
    // polls the per-process CPU clock until 0.2 s has passed.
    for (const double until = cpu_now() + 0.2; cpu_now() < until;) {
    }
    const auto after = read_process_figures();
    ASSERT_TRUE(after.has_value());
    // 0.15 rather than 0.2 leaves room for the clock-tick rounding of both readings.
    EXPECT_GE(after->cpu_seconds - before->cpu_seconds, 0.15);
}

}  // namespace
}  // namespace quillbox::server
