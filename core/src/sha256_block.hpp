#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <span>

// OpenSSL's low-level SHA-256 interface: the one way to reach its block function, which
// uses the CPU's SHA extensions, without the per-call cost of the EVP layer. OpenSSL 3
// marks it deprecated but still ships it; the warning is silenced here and nowhere else.
namespace quillbox::crypto::sha256 {

inline constexpr std::size_t block_size = 64;
inline constexpr std::size_t digest_size = 32;

using Context = SHA256_CTX;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

inline void init(Context& context) { SHA256_Init(&context); }

inline void update(Context& context, std::span<const std::uint8_t> data) {
    SHA256_Update(&context, data.data(), data.size());
}

inline void finish(Context& context, std::span<std::uint8_t, digest_size> digest) {
    SHA256_Final(digest.data(), &context);
}

// One run of the compression function over one 64-byte block: only the chaining words
// `context.h` are read and updated, the length and buffer fields are left alone.
inline void compress(Context& context, std::span<const std::uint8_t, block_size> block) {
    SHA256_Transform(&context, block.data());
}

#pragma GCC diagnostic pop

}  // namespace quillbox::crypto::sha256
