#pragma once

// Member values in their compact JSON form, one overload per value type that a record holds, and a
// size estimate per value so that a record's body is allocated once.

#include "record_members.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillbox::models::detail {

inline void append_json_value(std::string& out, const std::string& text) { append_json_string(out, text); }

void append_json_value(std::string& out, bool value);
void append_json_value(std::string& out, ContentType value);
void append_json_value(std::string& out, const std::vector<std::string>& texts);

template <WireInteger Integer>
void append_json_value(std::string& out, Integer value) {
    char digits[std::numeric_limits<Integer>::digits10 + 2];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

template <typename Value>
void append_json_value(std::string& out, const std::optional<Value>& value) {
    if (value) {
        append_json_value(out, *value);
    } else {
        out.append("null");
    }
}

// What a value takes on the wire when it needs no escapes: enough to reserve a body in one go.
inline std::size_t wire_size(const std::string& text) { return text.size() + 2; }
inline std::size_t wire_size(bool) { return 5; }
inline std::size_t wire_size(ContentType) { return 11; }
inline std::size_t wire_size(WireInteger auto) { return 20; }

inline std::size_t wire_size(const std::vector<std::string>& texts) {
    std::size_t size = 2 + texts.size();
    for (const auto& text : texts) size += wire_size(text);
    return size;
}

template <typename Value>
std::size_t wire_size(const std::optional<Value>& value) {
    return value ? wire_size(*value) : 4;
}

}  // namespace quillbox::models::detail
