#include "crypto.hpp"

#include "base64.hpp"
#include "pbkdf2.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <sodium/core.h>
#include <sodium/crypto_aead_chacha20poly1305.h>
#include <sodium/crypto_aead_xchacha20poly1305.h>
#include <sodium/utils.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

namespace quillbox::crypto {

static_assert(key_size == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(nonce_size == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(tag_size == crypto_aead_xchacha20poly1305_ietf_ABYTES);
// Under the extended nonce runs the IETF construction with its 32-bit block counter: 2^32 - 1
// blocks of 64 bytes after the one that keys Poly1305.
static_assert(message_size_limit == crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);
static_assert(password_alphabet.size() == 64);

std::string CryptoError::display() const {
    switch (kind_) {
        case Kind::Encryption: return "Encryption failed";
        case Kind::Decryption: return "Decryption failed - wrong password or corrupted data";
        case Kind::InvalidKey: return "Invalid key length";
        case Kind::RandomGeneration: return fmt::format("Failed to generate random bytes: {}", random_source_failure_);
    }
    return {};
}

std::string CryptoError::debug() const {
    switch (kind_) {
        case Kind::Encryption: return "Encryption";
        case Kind::Decryption: return "Decryption";
        case Kind::InvalidKey: return "InvalidKey";
        case Kind::RandomGeneration: return fmt::format("RandomGeneration({:?})", random_source_failure_);
    }
    return {};
}

Key::~Key() { sodium_memzero(bytes_.data(), bytes_.size()); }

Key::Key(Key&& other) noexcept : bytes_(other.bytes_) { sodium_memzero(other.bytes_.data(), other.bytes_.size()); }

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        sodium_memzero(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

namespace detail {

std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out, const RandomDraw& draw) {
    while (!out.empty()) {
        const ssize_t drawn = draw(out.data(), out.size());
        if (drawn < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        out = out.subspan(static_cast<std::size_t>(drawn));
    }
    return {};
}

}  // namespace detail

std::expected<void, std::error_code> system_random_bytes(std::span<std::uint8_t> out) {
    return detail::fill_random(out, [](std::uint8_t* buffer, std::size_t length) {
        return ::getrandom(buffer, length, 0);
    });
}

Result<void> initialise() {
    if (sodium_init() < 0) return fail("Failed to initialise libsodium");
    return {};
}

std::expected<std::string, CryptoError> generate_password(const RandomSource& source) {
    std::array<std::uint8_t, password_length> drawn{};
    if (auto status = source(drawn); !status) return std::unexpected(CryptoError::from_random_source(status.error()));
    std::string password(password_length, '\0');
    // 256 is a multiple of 64, so the low six bits are uniform and no byte is redrawn.
    std::ranges::transform(drawn, password.begin(), [](std::uint8_t byte) { return password_alphabet[byte & 63U]; });
    sodium_memzero(drawn.data(), drawn.size());
    return password;
}

std::expected<Salt, CryptoError> generate_salt(const RandomSource& source) {
    Salt salt{};
    if (auto status = source(salt); !status) return std::unexpected(CryptoError::from_random_source(status.error()));
    return salt;
}

std::expected<Nonce, CryptoError> generate_nonce(const RandomSource& source) {
    Nonce nonce{};
    if (auto status = source(nonce); !status) return std::unexpected(CryptoError::from_random_source(status.error()));
    return nonce;
}

Key derive_key(std::string_view password, const Salt& salt) {
    Key key;
    pbkdf2_hmac_sha256(as_bytes(password), salt, key_derivation_iterations, key.bytes());
    return key;
}

namespace detail {

std::expected<Bytes, CryptoError> seal(std::span<const std::uint8_t> plaintext,
                                       std::span<const std::uint8_t> associated_data, const Key& key,
                                       const Nonce& nonce) {
    // Checked before anything is allocated or read.
    if (plaintext.size() >= message_size_limit) return std::unexpected(CryptoError::encryption());
    Bytes sealed(plaintext.size() + tag_size);
    unsigned long long sealed_length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_length, plaintext.data(), plaintext.size(),
                                                   associated_data.data(), associated_data.size(), nullptr,
                                                   nonce.data(), key.bytes().data()) != 0) {
        return std::unexpected(CryptoError::encryption());
    }
    return sealed;
}

std::expected<Bytes, CryptoError> open(std::span<const std::uint8_t> sealed,
                                       std::span<const std::uint8_t> associated_data, const Key& key,
                                       const Nonce& nonce) {
    if (sealed.size() < tag_size || sealed.size() - tag_size >= message_size_limit) {
        return std::unexpected(CryptoError::decryption());
    }
    Bytes plaintext(sealed.size() - tag_size);
    unsigned long long plaintext_length = 0;
    // libsodium compares the tag in constant time and deciphers nothing unless it matches.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &plaintext_length, nullptr, sealed.data(),
                                                   sealed.size(), associated_data.data(), associated_data.size(),
                                                   nonce.data(), key.bytes().data()) != 0) {
        return std::unexpected(CryptoError::decryption());
    }
    return plaintext;
}

}  // namespace detail

std::expected<Bytes, CryptoError> encrypt(std::span<const std::uint8_t> plaintext, const Key& key,
                                          const Nonce& nonce) {
    return detail::seal(plaintext, {}, key, nonce);
}

std::expected<Bytes, CryptoError> decrypt(std::span<const std::uint8_t> sealed, const Key& key,
                                          const Nonce& nonce) {
    return detail::open(sealed, {}, key, nonce);
}

namespace {

template <std::size_t Size>
std::array<std::uint8_t, Size> to_array(const Bytes& bytes) {
    std::array<std::uint8_t, Size> array{};
    std::ranges::copy(bytes, array.begin());
    return array;
}

}  // namespace

Result<std::string> open_note(std::string encrypted_content, std::string_view salt, std::string_view nonce,
                              std::string_view password) {
    auto sealed = decode_base64(encrypted_content);
    std::string().swap(encrypted_content);
    if (!sealed) return fail("Failed to decode encrypted content", std::move(sealed.error()));
    auto salt_bytes = decode_base64(salt);
    if (!salt_bytes) return fail("Failed to decode salt", std::move(salt_bytes.error()));
    auto nonce_bytes = decode_base64(nonce);
    if (!nonce_bytes) return fail("Failed to decode nonce", std::move(nonce_bytes.error()));
    if (salt_bytes->size() != salt_size) return fail("Invalid salt length");
    if (nonce_bytes->size() != nonce_size) return fail("Invalid nonce length");

    const Key key = derive_key(password, to_array<salt_size>(*salt_bytes));
    auto plaintext = decrypt(*sealed, key, to_array<nonce_size>(*nonce_bytes));
    Bytes().swap(*sealed);
    if (!plaintext) {
        return fail("Failed to decrypt note. Wrong password or corrupted data.", plaintext.error().to_error());
    }
    const std::string_view text(reinterpret_cast<const char*>(plaintext->data()), plaintext->size());
    if (auto valid = validate_utf8(text); !valid) {
        return fail("Decrypted content is not valid UTF-8", std::move(valid.error()));
    }
    return std::string(text);
}

}  // namespace quillbox::crypto
