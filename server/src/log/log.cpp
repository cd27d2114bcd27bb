#include "log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "utf8.hpp"

namespace quillbox::server {
namespace {

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "info";
        case LogLevel::Warning: return "warning";
        case LogLevel::Error: return "error";
    }
    return "error";
}

bool is_control(char character) {
    const auto byte = static_cast<unsigned char>(character);
    return byte < 0x20 || byte == 0x7F;
}

// `text` with each run of control characters (line breaks, tabs, escapes) turned into one space, and,
// in a text that is not UTF-8 (a path, a library's message in another encoding), every byte beyond
// ASCII turned into "?": a JSON line must be UTF-8, and neither form may carry what a terminal or a
// parser takes for something else.
std::string folded(std::string_view text) {
    const bool utf8 = validate_utf8(text).has_value();
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (!is_control(text[at])) {
            result += utf8 || static_cast<unsigned char>(text[at]) < 0x80 ? text[at] : '?';
            ++at;
            continue;
        }
        while (at < text.size() && is_control(text[at])) ++at;
        result += ' ';
    }
    return result;
}

// RFC 3339 in UTC with milliseconds, as log shippers parse it without configuration.
std::string timestamp(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time - seconds).count();
    const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                       utc.tm_min, utc.tm_sec, milliseconds);
}

// Between double quotes with `"` and `\` escaped: enough for JSON once control characters are folded,
// and the same form a text value takes when it holds spaces.
void append_quoted(std::string& line, std::string_view text) {
    line += '"';
    for (const char character : folded(text)) {
        if (character == '"' || character == '\\') line += '\\';
        line += character;
    }
    line += '"';
}

void append_value(std::string& line, const LogField& field, bool quote_text) {
    std::visit(
        [&](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::string_view>) {
                const bool plain = !quote_text && !value.empty() && std::ranges::none_of(value, [](char character) {
                    return character == ' ' || character == '"' || character == '\\' || character == '=' || is_control(character);
                });
                if (plain) {
                    line += folded(value);
                } else {
                    append_quoted(line, value);
                }
            } else if constexpr (std::is_same_v<Value, double>) {
                fmt::format_to(std::back_inserter(line), "{:.3f}", value);
            } else {
                fmt::format_to(std::back_inserter(line), "{}", value);
            }
        },
        field.value);
}

// `time level event message name=value...`: the message as it is, values quoted where they hold
// spaces or quotes.
std::string text_line(const LogEvent& event, std::string_view time) {
    std::string line = fmt::format("{} {} {}", time, level_name(event.level), event.event);
    if (!event.message.empty()) line.append(" ").append(folded(event.message));
    for (const LogField& field : event.fields) {
        line.append(" ").append(field.name).append("=");
        append_value(line, field, false);
    }
    return line;
}

// {"time":…,"level":…,"event":…,"message":…,fields…}
std::string json_line(const LogEvent& event, std::string_view time) {
    std::string line = "{";
    const auto add = [&line](std::string_view name, const LogField& field) {
        if (line.size() > 1) line += ',';
        append_quoted(line, name);
        line += ':';
        append_value(line, field, true);
    };
    add("time", {"time", time});
    add("level", {"level", level_name(event.level)});
    add("event", {"event", event.event});
    if (!event.message.empty()) add("message", {"message", event.message});
    for (const LogField& field : event.fields) add(field.name, field);
    line += '}';
    return line;
}

}  // namespace

std::string format_log_line(const LogEvent& event, LogFormat format, std::chrono::system_clock::time_point time) {
    const std::string time_text = timestamp(time);
    return format == LogFormat::Json ? json_line(event, time_text) : text_line(event, time_text);
}

LogSink standard_error_log(LogFormat format) {
    return LogSink([format](const LogEvent& event) {
        // One fwrite per line: standard error is unbuffered, so the line and its break written apart
        // would cost two system calls; and one call holds the stream's lock throughout, so lines of
        // several threads never interleave.
        std::string whole = format_log_line(event, format, std::chrono::system_clock::now());
        whole.push_back('\n');
        std::fwrite(whole.data(), 1, whole.size(), stderr);
    });
}

}  // namespace quillbox::server
