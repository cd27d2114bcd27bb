#pragma once

#include "error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::crypto {

// Standard base64 (RFC 4648 section 4): the standard alphabet with "=" padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Strict decoding: only the standard alphabet, canonical "=" padding (so a length that is a
// multiple of four), no whitespace anywhere and zero bits in the unused low bits of the last
// character. The error says what is wrong and where.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// The length decode_base64 would yield for `text`, or the same error, without decoding: for checks
// of large texts that need only their length.
Result<std::size_t> decoded_base64_size(std::string_view text);

}  // namespace quillbox::crypto
