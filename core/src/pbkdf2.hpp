#pragma once

#include <cstdint>
#include <span>

namespace quillbox::crypto {

// PBKDF2 (RFC 8018) with HMAC-SHA-256, filling all of `derived` (any length, one 32-byte
// block per block index). `iterations` must be at least 1.
void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> derived);

}  // namespace quillbox::crypto
