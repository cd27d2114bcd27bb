#include "crypto.hpp"
#include "crypto_test_helpers.hpp"
#include "pbkdf2.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::crypto {
namespace {

using testing_support::bytes_of;
using testing_support::from_hex;

Bytes derive(const Bytes& password, const Bytes& salt, std::uint32_t iterations, std::size_t length) {
    Bytes derived(length);
    pbkdf2_hmac_sha256(password, salt, iterations, derived);
    return derived;
}

Bytes openssl_reference(const Bytes& password, const Bytes& salt, std::uint32_t iterations, std::size_t length) {
    Bytes derived(length);
    const int status = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                         salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
                                         EVP_sha256(), static_cast<int>(length), derived.data());
    EXPECT_EQ(status, 1);
    return derived;
}

struct KnownAnswer {
    std::string_view password;
    std::string_view salt;
    std::uint32_t iterations;
    std::string_view derived_hex;
};

// RFC 7914 section 11: 64-byte outputs, so two PBKDF2 blocks each.
constexpr KnownAnswer rfc7914_vectors[] = {
    {"passwd", "salt", 1,
     "55 ac 04 6e 56 e3 08 9f ec 16 91 c2 25 44 b6 05 f9 41 85 21 6d de 04 65 e6 8b 9d 57 c2 0d ac bc"
     "49 ca 9c cc f1 79 b6 45 99 16 64 b3 9d 77 ef 31 7c 71 b8 45 b1 e3 0b d5 09 11 20 41 d3 a1 97 83"},
    {"Password", "NaCl", 80000,
     "4d dc d8 f6 0b 98 be 21 83 0c ee 5e f2 27 01 f9 64 1a 44 18 d0 4c 04 14 ae ff 08 87 6b 34 ab 56"
     "a1 d4 25 a1 22 58 33 54 9a db 84 1b 51 c9 b3 17 6a 27 2b de bb a1 d0 78 47 8f 62 b3 97 f3 3c 8d"},
};

TEST(Pbkdf2HmacSha256, MatchesTheRfc7914Vectors) {
    for (const KnownAnswer& vector : rfc7914_vectors) {
        SCOPED_TRACE(vector.password);
        const Bytes expected = from_hex(vector.derived_hex);
        EXPECT_EQ(derive(bytes_of(vector.password), bytes_of(vector.salt), vector.iterations, expected.size()),
                  expected);
    }
}

// Keys of every length from empty to well past one 64-byte block (hashed first), around
// the block boundary in particular, with salts of any length and outputs that end inside
// a block, against OpenSSL's own PBKDF2.
TEST(Pbkdf2HmacSha256, AgreesWithOpenSslForRandomPasswordsAndSalts) {
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> salt_length(0, 80);
    std::uniform_int_distribution<std::uint32_t> iterations(1, 40);
    std::uniform_int_distribution<std::size_t> output_length(1, 100);
    const auto random_bytes = [&](std::size_t length) {
        Bytes bytes(length);
        for (auto& value : bytes) value = static_cast<std::uint8_t>(byte(generator));
        return bytes;
    };
    for (std::size_t password_length = 0; password_length <= 200; ++password_length) {
        const Bytes password = random_bytes(password_length);
        const Bytes salt = random_bytes(salt_length(generator));
        const std::uint32_t count = iterations(generator);
        const std::size_t length = output_length(generator);
        SCOPED_TRACE(testing::Message() << "password " << password_length << " bytes, salt " << salt.size()
                                        << " bytes, " << count << " iterations, " << length << " bytes out");
        EXPECT_EQ(derive(password, salt, count, length), openssl_reference(password, salt, count, length));
    }
}

// The fixed case that notes use: 16-byte salt, 100,000 iterations, 32 bytes.
TEST(DeriveKey, AgreesWithOpenSslAtTheFullIterationCount) {
    const Salt salt = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                       0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const Bytes salt_bytes(salt.begin(), salt.end());
    for (const std::string_view password : {"", "Zq3-xL_0aB9cD8eF7gH6iJ5k", "pässwörd with spaces and a long tail "
                                                                             "that runs past one sixty-four byte block"}) {
        SCOPED_TRACE(password);
        const Key key = derive_key(password, salt);
        EXPECT_EQ(Bytes(key.bytes().begin(), key.bytes().end()),
                  openssl_reference(bytes_of(password), salt_bytes, key_derivation_iterations, key_size));
    }
}

TEST(DeriveKey, KeyIsWipedWhenDestroyed) {
    alignas(Key) unsigned char storage[sizeof(Key)];
    auto* key = new (storage) Key(derive_key("password", Salt{}));
    ASSERT_NE(Bytes(key->bytes().begin(), key->bytes().end()), Bytes(key_size, 0));
    key->~Key();
    EXPECT_EQ(Bytes(std::begin(storage), std::end(storage)), Bytes(sizeof storage, 0));
}

}  // namespace
}  // namespace quillbox::crypto
