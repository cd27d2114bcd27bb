#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "client_address.hpp"
#include "log.hpp"
#include "request_log.hpp"

namespace quillbox::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

// 2023-11-14T22:13:20.250Z
const auto kTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250));

struct FormCase {
    const char* name;
    LogEvent event;
    std::vector<LogField> fields;
    std::string text;
    std::string json;
};

class LogFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(LogFormTest, WritesOneLineInEachForm) {
    LogEvent event = GetParam().event;
    event.fields = GetParam().fields;
    EXPECT_EQ(format_log_line(event, LogFormat::Text, kTime), GetParam().text);
    const std::string line = format_log_line(event, LogFormat::Json, kTime);
    EXPECT_EQ(line, GetParam().json);
    // Whatever the values hold, the JSON form parses.
    boost::system::error_code error;
    json::parse(line, error);
    EXPECT_FALSE(error) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFormTest,
    ::testing::Values(
        FormCase{"message",
                 {LogLevel::Info, "stopping", "SIGTERM: stopping", {}},
                 {},
                 "2023-11-14T22:13:20.250Z info stopping SIGTERM: stopping",
                 R"({"time":"2023-11-14T22:13:20.250Z","level":"info","event":"stopping","message":"SIGTERM: stopping"})"},
        FormCase{"fields_of_each_kind",
                 {LogLevel::Warning, "stop", "stopped", {}},
                 {{"cut", std::int64_t{2}}, {"duration_ms", 1.5}, {"route", "/api/v1/notes/{id}"}},
                 "2023-11-14T22:13:20.250Z warning stop stopped cut=2 duration_ms=1.500 route=/api/v1/notes/{id}",
                 R"({"time":"2023-11-14T22:13:20.250Z","level":"warning","event":"stop","message":"stopped","cut":2,"duration_ms":1.500,"route":"/api/v1/notes/{id}"})"},
        // A database's message spans lines; a tab or an escape would break a terminal or a parser.
        FormCase{"control_characters_folded",
                 {LogLevel::Error, "database", "ERROR:  relation missing\nDETAIL:  x\r\n\tLINE 1\x1b[2J", {}},
                 {{"fault", "storage: a\nb"}},
                 "2023-11-14T22:13:20.250Z error database ERROR:  relation missing DETAIL:  x LINE 1 [2J fault=\"storage: a b\"",
                 R"({"time":"2023-11-14T22:13:20.250Z","level":"error","event":"database","message":"ERROR:  relation missing DETAIL:  x LINE 1 [2J","fault":"storage: a b"})"},
        // A text value with a space, a quote, a backslash or an equals sign is quoted, so fields stay apart.
        FormCase{"values_quoted_where_needed",
                 {LogLevel::Info, "start", {}, {}},
                 {{"database", "/srv/my notes.db"}, {"said", R"(a "b" \c)"}, {"pair", "a=b"}, {"empty", ""}},
                 R"(2023-11-14T22:13:20.250Z info start database="/srv/my notes.db" said="a \"b\" \\c" pair="a=b" empty="")",
                 R"({"time":"2023-11-14T22:13:20.250Z","level":"info","event":"start","database":"/srv/my notes.db","said":"a \"b\" \\c","pair":"a=b","empty":""})"},
        // UTF-8 as it is; a value in another encoding loses its bytes beyond ASCII, not its line.
        FormCase{"encodings",
                 {LogLevel::Error, "database", "Datei \xFC" "berf\xFC" "llt", {}},
                 {{"path", "/srv/gr\xC3\xBC\xC3\x9F"}},
                 "2023-11-14T22:13:20.250Z error database Datei ?berf?llt path=/srv/gr\xC3\xBC\xC3\x9F",
                 "{\"time\":\"2023-11-14T22:13:20.250Z\",\"level\":\"error\",\"event\":\"database\",\"message\":\"Datei ?berf?llt\","
                 "\"path\":\"/srv/gr\xC3\xBC\xC3\x9F\"}"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(LogTime, IsUtcWithMillisecondsAtEveryInstant) {
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z info x)");
    for (const auto milliseconds : {0LL, 999LL, 1'000LL, 951'782'400'001LL, 4'102'444'799'999LL}) {
        const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
        const std::string line = format_log_line({LogLevel::Info, "x", {}, {}}, LogFormat::Text, time);
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
    EXPECT_EQ(format_log_line({LogLevel::Info, "x", {}, {}}, LogFormat::Text,
                              std::chrono::system_clock::time_point(std::chrono::milliseconds(951'782'400'001LL))),
              "2000-02-29T00:00:00.001Z info x");
}

// What log_request hands the sink, as its JSON line.
json::object logged_request(const RequestRecord& record) {
    std::string line;
    log_request(LogSink([&](const LogEvent& event) { line = format_log_line(event, LogFormat::Json, kTime); }), record);
    return json::parse(line).as_object();
}

TEST(RequestLog, NamesTheRouteTemplateAndTheClientOnlyWhenGiven) {
    const json::object plain =
        logged_request({"GET", "/api/v1/notes/{id}", 200, std::chrono::microseconds(1500), 321, {}, std::nullopt});
    EXPECT_EQ(plain.at("event"), "request");
    EXPECT_EQ(plain.at("level"), "info");
    EXPECT_EQ(plain.at("method"), "GET");
    EXPECT_EQ(plain.at("route"), "/api/v1/notes/{id}");
    EXPECT_EQ(plain.at("status"), 200);
    EXPECT_EQ(plain.at("duration_ms"), 1.5);
    EXPECT_EQ(plain.at("bytes"), 321);
    EXPECT_FALSE(plain.contains("client"));
    EXPECT_FALSE(plain.contains("fault"));

    for (const auto& [address, shown] : {std::pair{"192.0.2.7", "192.0.2.7"}, std::pair{"2001:db8:0:0:0:0:0:1", "2001:db8::1"}}) {
        const json::object named = logged_request({"POST", "/api/v1/notes", 201, std::nullopt, 0, {}, parse_ip_address(address)});
        EXPECT_EQ(named.at("client"), shown);
        EXPECT_FALSE(named.contains("duration_ms"));
    }
}

TEST(RequestLog, LevelFollowsTheFaultAndOddMethodsAreHidden) {
    const json::object failed = logged_request({"DELETE", "/api/v1/notes/{id}", 500, std::nullopt, 10, "storage: disk\nfull", std::nullopt});
    EXPECT_EQ(failed.at("level"), "error");
    EXPECT_EQ(failed.at("fault"), "storage: disk full");
    EXPECT_EQ(logged_request({"GET", "/readyz", 503, std::nullopt, 10, "readiness: slow", std::nullopt}).at("level"), "warning");
    EXPECT_EQ(logged_request({"GET", "-", 503, std::nullopt, 10, {}, std::nullopt}).at("level"), "info");
    // A refused request line may carry anything as its method.
    for (const char* method : {"get", "G\"ET", "", "AVERYLONGMETHODNAME"}) {
        EXPECT_EQ(logged_request({method, "-", 400, std::nullopt, 0, {}, std::nullopt}).at("method"), "-") << method;
    }
}

}  // namespace
}  // namespace quillbox::server
