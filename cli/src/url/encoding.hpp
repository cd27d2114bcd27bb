#pragma once

// Text handling shared by the URL parser and the host parser: UTF-8 in both directions and
// percent-encoding with the URL Standard's encode sets.

#include <string>
#include <string_view>

namespace quillbox::url {

// Decodes UTF-8 the way the Encoding Standard does: every ill-formed sequence (maximal subpart)
// becomes one U+FFFD, so the result holds Unicode scalar values only.
std::u32string decode_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);

// The nested percent-encode sets, each containing the one before it (query and fragment
// branch off the C0 control set).
enum class EncodeSet {
    c0_control,
    fragment,
    query,
    special_query,
    path,
    userinfo,
    component,
};

bool in_encode_set(char32_t code_point, EncodeSet set);

// Appends the UTF-8 bytes of `code_point`, writing those in `set` (every byte of a non-ASCII
// code point is) as "%XX" with upper-case hex digits.
void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set);

// Replaces each "%" followed by two hex digits with the byte it names; other bytes pass as they are.
std::string percent_decode(std::string_view input);

constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
constexpr bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
constexpr bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
constexpr bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

// Value of an ASCII hex digit; the caller has checked is_ascii_hex_digit.
constexpr unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<unsigned>(c - U'0');
    return static_cast<unsigned>(ascii_lower(c) - U'a') + 10;
}

}  // namespace quillbox::url
