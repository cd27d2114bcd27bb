#include "pbkdf2.hpp"

#include "sha256_block.hpp"

#include <sodium/utils.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

namespace quillbox::crypto {
namespace {

using Block = std::array<std::uint8_t, sha256::block_size>;
using Digest = std::array<std::uint8_t, sha256::digest_size>;
using Words = std::array<std::uint32_t, sha256::digest_size / 4>;

template <typename T>
void wipe(T& object) {
    sodium_memzero(&object, sizeof object);
}

std::uint32_t to_big_endian(std::uint32_t word) {
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(word);
    return word;
}

// The chaining words of a finished hash are its digest, word by word in big-endian order.
void store_digest(const std::uint32_t (&words)[8], std::uint8_t* out) {
    for (std::size_t index = 0; index < 8; ++index) {
        const std::uint32_t word = to_big_endian(words[index]);
        std::memcpy(out + 4 * index, &word, sizeof word);
    }
}

void load_digest(const std::uint8_t* digest, Words& words) {
    for (std::size_t index = 0; index < words.size(); ++index) {
        std::uint32_t word = 0;
        std::memcpy(&word, digest + 4 * index, sizeof word);
        words[index] = to_big_endian(word);
    }
}

// HMAC-SHA-256 under one key. The hash states after the key block (key XOR ipad, key XOR
// opad) are computed once here and resumed for every message, so a message that fits one
// block costs exactly two compressions.
class HmacSha256 {
public:
    explicit HmacSha256(std::span<const std::uint8_t> key) {
        Block padded_key{};
        if (key.size() > sha256::block_size) {
            sha256::Context context;
            sha256::init(context);
            sha256::update(context, key);
            sha256::finish(context, std::span(padded_key).first<sha256::digest_size>());
            wipe(context);
        } else {
            std::ranges::copy(key, padded_key.begin());
        }
        absorb_key_block(inner_, padded_key, 0x36);
        absorb_key_block(outer_, padded_key, 0x5c);
        wipe(padded_key);
    }
    ~HmacSha256() {
        wipe(inner_);
        wipe(outer_);
    }
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    // The first PBKDF2 iteration of a block: the HMAC of the salt followed by the 32-bit
    // big-endian block index. The salt has any length, so this goes through the full hash.
    void first_iteration(std::span<const std::uint8_t> salt, std::uint32_t block_index,
                         std::span<std::uint8_t, sha256::digest_size> out) const {
        const std::uint32_t index = to_big_endian(block_index);
        std::array<std::uint8_t, sizeof index> index_bytes{};
        std::memcpy(index_bytes.data(), &index, sizeof index);

        sha256::Context context = inner_;
        sha256::update(context, salt);
        sha256::update(context, index_bytes);
        sha256::finish(context, out);
        context = outer_;
        sha256::update(context, out);
        sha256::finish(context, out);
        wipe(context);
    }

    // A later iteration: `block` holds the previous digest followed by the padding of a
    // 96-byte message (key block plus digest), which is what both the inner and the outer
    // hash see. Replaces the digest with its HMAC; `work.h` is left holding that HMAC's words.
    void next_iteration(Block& block, sha256::Context& work) const {
        std::memcpy(work.h, inner_.h, sizeof work.h);
        sha256::compress(work, block);
        store_digest(work.h, block.data());
        std::memcpy(work.h, outer_.h, sizeof work.h);
        sha256::compress(work, block);
        store_digest(work.h, block.data());
    }

private:
    static void absorb_key_block(sha256::Context& context, const Block& padded_key, std::uint8_t pad) {
        Block block;
        std::ranges::transform(padded_key, block.begin(), [pad](std::uint8_t byte) {
            return static_cast<std::uint8_t>(byte ^ pad);
        });
        sha256::init(context);
        sha256::update(context, block);
        wipe(block);
    }

    sha256::Context inner_;
    sha256::Context outer_;
};

// SHA-256 padding of a 96-byte message inside its second block: the 0x80 terminator right
// after the 32 message bytes, then zeros, then the length in bits (768) as a 64-bit big-endian
// number.
Block padded_digest_block() {
    Block block{};
    block[sha256::digest_size] = 0x80;
    block[sha256::block_size - 2] = 0x03;
    return block;
}

// T_i = U1 XOR U2 XOR ... XOR Uc for block index i, as 32 bytes.
void derive_block(const HmacSha256& hmac, std::span<const std::uint8_t> salt, std::uint32_t block_index,
                  std::uint32_t iterations, std::span<std::uint8_t, sha256::digest_size> out) {
    Block block = padded_digest_block();
    hmac.first_iteration(salt, block_index, std::span(block).first<sha256::digest_size>());
    Words sum;
    load_digest(block.data(), sum);

    sha256::Context work{};
    for (std::uint32_t iteration = 1; iteration < iterations; ++iteration) {
        hmac.next_iteration(block, work);
        for (std::size_t index = 0; index < sum.size(); ++index) sum[index] ^= work.h[index];
    }
    for (std::size_t index = 0; index < sum.size(); ++index) sum[index] = to_big_endian(sum[index]);
    std::memcpy(out.data(), sum.data(), out.size());

    wipe(block);
    wipe(work);
    wipe(sum);
}

}  // namespace

void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> derived) {
    assert(iterations >= 1);
    const HmacSha256 hmac(password);
    Digest block_output;
    for (std::uint32_t block_index = 1; !derived.empty(); ++block_index) {
        derive_block(hmac, salt, block_index, iterations, block_output);
        const std::size_t taken = std::min(derived.size(), block_output.size());
        std::copy_n(block_output.begin(), taken, derived.begin());
        derived = derived.subspan(taken);
    }
    wipe(block_output);
}

}  // namespace quillbox::crypto
