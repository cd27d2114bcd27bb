#pragma once

// Reads one record body by the strict reading rules into members that the caller points at. It is
// not a template, so the streaming handler behind it is compiled once for all records.

#include <quillbox/app/models.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillbox::models::detail {

// The member of the record being read, typed by the value it holds.
using FieldTarget = std::variant<std::string*, std::optional<std::string>*, std::uint32_t*,
                                 std::optional<std::uint32_t>*, std::int32_t*, std::optional<std::int32_t>*,
                                 std::int64_t*, std::optional<std::int64_t>*, bool*, ContentType*,
                                 std::vector<std::string>*>;

struct Field {
    std::string_view name;
    FieldTarget target;
    bool seen = false;
};

// The deepest nesting of arrays and objects accepted, skipped members included. Deep enough for
// any real body, shallow enough that the parser's recursion stays far from the end of the stack.
inline constexpr std::size_t max_nesting = 4096;

// Fills `fields`, in wire order, from `body`; `record_name` names the record in error descriptions.
// `owned_body`, when given, is the string that `body` views: the longest text member that stands in it
// unescaped and makes up most of it then takes that string over instead of a copy.
std::expected<void, DecodeError> read_record(std::string_view body, std::string_view record_name,
                                             std::span<Field> fields, std::string* owned_body = nullptr);

}  // namespace quillbox::models::detail
