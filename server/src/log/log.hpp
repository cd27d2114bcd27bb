#pragma once

// Where the service's lines for the operator go: every layer logs through this, so that none needs the
// one that owns the standard streams. Each line is one event with its time, its level and its fields,
// written as text for a person or as one JSON object for a log shipper.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quillbox::server {

enum class LogLevel { Info, Warning, Error };
enum class LogFormat { Text, Json };

// One named value of a line: text, a whole number, or a figure shown with three decimals.
struct LogField {
    std::string_view name;
    std::variant<std::string_view, std::int64_t, double> value;
};

struct LogEvent {
    LogLevel level = LogLevel::Info;
    // A short fixed name log searches can rely on: "start", "request", "stop", "purge"...
    std::string_view event;
    // Words for a person; may be empty.
    std::string_view message;
    std::span<const LogField> fields;
};

// Receives every event, from several threads at once. An empty sink drops them.
class LogSink {
public:
    using Writer = std::function<void(const LogEvent& event)>;

    LogSink() = default;
    explicit LogSink(Writer writer) : writer_(std::move(writer)) {}

    void operator()(const LogEvent& event) const {
        if (writer_) writer_(event);
    }
    void info(std::string_view event, std::string_view message) const { (*this)({LogLevel::Info, event, message, {}}); }
    void warning(std::string_view event, std::string_view message) const { (*this)({LogLevel::Warning, event, message, {}}); }
    void error(std::string_view event, std::string_view message) const { (*this)({LogLevel::Error, event, message, {}}); }

private:
    Writer writer_;
};

// The line for `event` at `time`, without line break. Control characters in any value (a database's
// message may span several lines) are folded, so that one event is always one line.
std::string format_log_line(const LogEvent& event, LogFormat format, std::chrono::system_clock::time_point time);

// Writes each event to standard error as one whole line in `format`, stamped with the current time.
LogSink standard_error_log(LogFormat format);

}  // namespace quillbox::server
