#include "secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium/utils.h>

#include <vector>

namespace quillbox::server {

std::expected<std::string, std::error_code> random_url_safe_text(std::size_t bytes, const crypto::RandomSource& random) {
    std::vector<std::uint8_t> drawn(bytes);
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length libsodium reports includes its terminating NUL.
    std::string text(sodium_base64_ENCODED_LEN(bytes, variant), '\0');
    do {
        if (auto filled = random(drawn); !filled) return std::unexpected(filled.error());
        sodium_bin2base64(text.data(), text.size(), drawn.data(), drawn.size(), variant);
    } while (text.front() == '-');
    sodium_memzero(drawn.data(), drawn.size());
    text.resize(text.find('\0'));
    return text;
}

TokenHash hash_token(std::string_view token) {
    TokenHash hash{};
    // SHA-256 of an in-memory buffer cannot fail short of memory exhaustion, which aborts anyway.
    EVP_Digest(token.data(), token.size(), hash.data(), nullptr, EVP_sha256(), nullptr);
    return hash;
}

bool same_hash(std::span<const std::uint8_t> stored, const TokenHash& offered) {
    return stored.size() == offered.size() && CRYPTO_memcmp(stored.data(), offered.data(), offered.size()) == 0;
}

}  // namespace quillbox::server
