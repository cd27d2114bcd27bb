#pragma once

// Random identifiers and tokens handed out by the service, and the one-way form in which deletion
// tokens are kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "crypto.hpp"

namespace quillbox::server {

// 128 random bits: 22 URL-safe characters, unguessable and short enough for a share URL.
inline constexpr std::size_t note_id_bytes = 16;
inline constexpr std::size_t report_id_bytes = 16;
// 256 random bits for everything that authorises something.
inline constexpr std::size_t deletion_token_bytes = 32;
inline constexpr std::size_t image_token_bytes = 32;

using TokenHash = std::array<std::uint8_t, 32>;

// `bytes` random bytes written in the URL-safe base64 alphabet without padding. A text that would
// begin with "-" is drawn again: on a command line it would read as an option, not as an ID or token.
std::expected<std::string, std::error_code> random_url_safe_text(std::size_t bytes, const crypto::RandomSource& random);

// SHA-256 of the token's bytes: what the database keeps instead of the token.
TokenHash hash_token(std::string_view token);

// Compares in time that does not depend on where the hashes differ.
bool same_hash(std::span<const std::uint8_t> stored, const TokenHash& offered);

}  // namespace quillbox::server
