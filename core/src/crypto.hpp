#pragma once

#include "error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>
#include <vector>

// Note sealing: random passwords, salts and nonces, PBKDF2-HMAC-SHA-256 key derivation,
// XChaCha20-Poly1305 sealing and opening, and the opening sequence of a fetched note.
namespace quillbox::crypto {

inline constexpr std::size_t password_length = 24;
inline constexpr std::size_t salt_size = 16;
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::uint32_t key_derivation_iterations = 100'000;
// 2^38 - 64: XChaCha20-Poly1305 refuses a plaintext (or ciphertext) of this length or more.
inline constexpr std::uint64_t message_size_limit = 274'877'906'880;
// Positions 0 to 63: the URL-safe base64 alphabet, so a password is safe in a URL fragment.
inline constexpr std::string_view password_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Salt = std::array<std::uint8_t, salt_size>;
using Nonce = std::array<std::uint8_t, nonce_size>;
using Bytes = std::vector<std::uint8_t>;

// The error of this module. It has no cause of its own; `to_error` lets it stand as the
// cause inside an error chain.
class CryptoError {
public:
    enum class Kind { Encryption, Decryption, InvalidKey, RandomGeneration };

    static CryptoError encryption() { return CryptoError(Kind::Encryption, {}); }
    static CryptoError decryption() { return CryptoError(Kind::Decryption, {}); }
    static CryptoError invalid_key() { return CryptoError(Kind::InvalidKey, {}); }
    // The only way to make a RandomGeneration error: from the random source's failure,
    // carrying the system's description of it.
    static CryptoError from_random_source(const std::error_code& failure) {
        return CryptoError(Kind::RandomGeneration, failure.message());
    }

    Kind kind() const noexcept { return kind_; }
    // The text a user reads, e.g. "Failed to generate random bytes: Function not implemented".
    std::string display() const;
    // The variant's name, with the carried text quoted in parentheses for RandomGeneration.
    std::string debug() const;
    Error to_error() const { return Error(display()); }

    friend bool operator==(const CryptoError&, const CryptoError&) = default;

private:
    CryptoError(Kind kind, std::string random_source_failure)
        : kind_(kind), random_source_failure_(std::move(random_source_failure)) {}

    Kind kind_;
    std::string random_source_failure_;
};

// A 32-byte key, wiped when it goes out of scope. Not copyable, so that it exists once.
class Key {
public:
    Key() = default;
    ~Key();
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    std::span<std::uint8_t, key_size> bytes() noexcept { return bytes_; }
    std::span<const std::uint8_t, key_size> bytes() const noexcept { return bytes_; }

private:
    std::array<std::uint8_t, key_size> bytes_{};
};

// Fills all of `out` with bytes from a cryptographically secure source, or reports the
// system error that stopped it.
using RandomSource = std::function<std::expected<void, std::error_code>(std::span<std::uint8_t> out)>;

// The operating system's source, getrandom(2), through `fill_random`.
std::expected<void, std::error_code> system_random_bytes(std::span<std::uint8_t> out);

// Must succeed once before anything else here is used (it initialises libsodium).
Result<void> initialise();

// 24 characters of `password_alphabet`, one per random byte, by the byte's low six bits.
std::expected<std::string, CryptoError> generate_password(const RandomSource& source = system_random_bytes);
std::expected<Salt, CryptoError> generate_salt(const RandomSource& source = system_random_bytes);
std::expected<Nonce, CryptoError> generate_nonce(const RandomSource& source = system_random_bytes);

// PBKDF2-HMAC-SHA-256 of the password's bytes as given, 100,000 iterations, 32 bytes.
Key derive_key(std::string_view password, const Salt& salt);

// The ciphertext followed by the 16-byte tag, with empty associated data; Encryption for a
// plaintext of `message_size_limit` bytes or more.
std::expected<Bytes, CryptoError> encrypt(std::span<const std::uint8_t> plaintext, const Key& key,
                                          const Nonce& nonce);
// The plaintext, or Decryption for anything that does not authenticate; never partial output.
std::expected<Bytes, CryptoError> decrypt(std::span<const std::uint8_t> sealed, const Key& key,
                                          const Nonce& nonce);

// The bytes of a text, for sealing it.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The opening sequence of a fetched note: decodes the three base64 texts, checks the salt
// and nonce lengths, derives the key from `password` and opens the content, which must be
// UTF-8. Each failure carries the message of its step. The content is taken whole and let go
// once decoded, as are the sealed bytes once opened: a long note's base64 text, sealed bytes
// and plaintext are never all in memory together.
Result<std::string> open_note(std::string encrypted_content, std::string_view salt, std::string_view nonce,
                              std::string_view password);

namespace detail {

// A draw with getrandom(2)'s contract: writes up to `length` bytes and returns how many, or
// returns -1 with errno set.
using RandomDraw = std::function<ssize_t(std::uint8_t* buffer, std::size_t length)>;

// Draws until `out` is full, resuming after interrupted and short draws; any other failure
// is returned as the system error it set.
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out, const RandomDraw& draw);

// XChaCha20-Poly1305 with associated data, the call that `encrypt` and `decrypt` make with
// none; public so that the published test vector, which has some, can be checked.
std::expected<Bytes, CryptoError> seal(std::span<const std::uint8_t> plaintext,
                                       std::span<const std::uint8_t> associated_data, const Key& key,
                                       const Nonce& nonce);
std::expected<Bytes, CryptoError> open(std::span<const std::uint8_t> sealed,
                                       std::span<const std::uint8_t> associated_data, const Key& key,
                                       const Nonce& nonce);

}  // namespace detail

}  // namespace quillbox::crypto
