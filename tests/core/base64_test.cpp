/*
 * Checks the strict base64 codec: encode_base64, decode_base64 and decoded_base64_size are run
 * against known pairs, all 256 byte values and a table of malformed texts whose exact error
 * messages are pinned. Each rejected text goes through both decode_base64 and decoded_base64_size,
 * so the size query must refuse a text for the same reason, with the same message, as a full
 * decode.
 */
#include "base64.hpp"
#include "crypto_test_helpers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::crypto {
namespace {

using testing_support::bytes_of;

// RFC 4648 section 10, in both directions.
TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
    // Lengths 0 to 6 cover each remainder twice: one leftover byte gives two "=", two leftover
    // bytes give one "=", and a multiple of three gives none.
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded);
        const auto decoded = decode_base64(encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_EQ(*decoded, bytes_of(plain));
        // The size must subtract the padding: "Zm8=" has four characters but gives 2 bytes.
        EXPECT_EQ(decoded_base64_size(encoded), plain.size());
    }
}

TEST(Base64, UsesTheStandardAlphabetForEveryByteValue) {
    // 256 bytes leave a remainder of 1, so the 344-character encoding ends in "==".
    Bytes all(256);
    for (std::size_t index = 0; index < all.size(); ++index) all[index] = static_cast<std::uint8_t>(index);
    const std::string encoded = encode_base64(all);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // Requiring '+' and '/' to appear rules out an encoder that writes the URL-safe '-' and '_' in
    // their place.
    EXPECT_NE(encoded.find('+'), std::string::npos);
    EXPECT_NE(encoded.find('/'), std::string::npos);
    EXPECT_EQ(decode_base64(encoded), all);
}

struct Rejection {
    std::string_view name;
    std::string_view text;
    std::string_view error;
};

// The length is checked before the characters: the 9-character text with a line break is refused
// for its length, while the 8-character one reaches the character check at offset 3. Trailing-bit
// errors point at the last data character, and padding errors at the first misplaced "=".
constexpr Rejection rejections[] = {
    {"missing both padding characters", "Zg", "Invalid base64 length 2: not a multiple of 4"},
    {"missing one padding character", "Zm8", "Invalid base64 length 3: not a multiple of 4"},
    {"a lone extra character", "Zm9vY", "Invalid base64 length 5: not a multiple of 4"},
    {"URL-safe minus", "Zm9-", "Invalid base64 character 0x2D at offset 3"},
    {"URL-safe underscore", "_m9v", "Invalid base64 character 0x5F at offset 0"},
    {"line break inside", "Zm9v\nYmFy", "Invalid base64 length 9: not a multiple of 4"},
    {"line break of a length that passes", "Zm9\nYmFy", "Invalid base64 character 0x0A at offset 3"},
    {"carriage return and line feed at the end", "Zm9vYg==\r\n", "Invalid base64 length 10: not a multiple of 4"},
    {"blank inside", "Zm9v Ym=", "Invalid base64 character 0x20 at offset 4"},
    {"NUL byte", std::string_view("Zm9\0", 4), "Invalid base64 character 0x00 at offset 3"},
    {"byte outside ASCII", "Zm9\xC3", "Invalid base64 character 0xC3 at offset 3"},
    {"non-zero bits after one byte", "Zh==", "Invalid base64 trailing bits at offset 1"},
    {"non-zero bits after two bytes", "Zm9=", "Invalid base64 trailing bits at offset 2"},
    {"padding in the middle", "Zg==Zm9v", "Invalid base64 padding at offset 2"},
    {"padding followed by data", "Zm=v", "Invalid base64 padding at offset 2"},
    {"three padding characters", "Z===", "Invalid base64 padding at offset 1"},
    {"padding alone", "====", "Invalid base64 padding at offset 0"},
    {"padding after a full group", "Zm9v====", "Invalid base64 padding at offset 4"},
};

TEST(Base64, RefusesEverythingButCanonicalStandardBase64) {
    for (const Rejection& rejection : rejections) {
        SCOPED_TRACE(rejection.name);
        const auto decoded = decode_base64(rejection.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message(), rejection.error);
        // Decoding errors are leaves: they carry no cause.
        EXPECT_EQ(decoded.error().cause(), nullptr);
        // The length alone is refused for the same reason.
        const auto size = decoded_base64_size(rejection.text);
        ASSERT_FALSE(size.has_value());
        EXPECT_EQ(size.error().message(), rejection.error);
    }
}

// libsodium alone would read the bytes 0x80 to 0xFF as a digit.
TEST(Base64, RefusesEveryByteOutsideTheAlphabet) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    // For values from 0x80 up, a signed char holds a negative number, yet the message must show
    // 0x80 to 0xFF, so the decoder has to report the byte as unsigned.
    for (int value = 0; value < 256; ++value) {
        const char character = static_cast<char>(value);
        if (alphabet.find(character) != std::string_view::npos) continue;
        // The byte is the fourth of a four-character text, so the length check passes and the
        // character check fails at offset 3.
        const std::string text = std::string("Zm9") + character;
        const auto decoded = decode_base64(text);
        ASSERT_FALSE(decoded.has_value()) << "byte " << value;
        EXPECT_EQ(decoded.error().message(), fmt::format("Invalid base64 character 0x{:02X} at offset 3", value));
    }
}

}  // namespace
}  // namespace quillbox::crypto
