#include "base64.hpp"

#include <fmt/format.h>
#include <sodium/utils.h>

#include <algorithm>
#include <optional>

namespace quillbox::crypto {
namespace {

bool is_alphabet_character(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '+' || character == '/';
}

// The rules that can be checked without decoding: length, alphabet and padding layout.
// The alphabet check cannot be left to libsodium, which (as of 1.0.18, where char is signed)
// reads every byte from 0x80 to 0xFF as the digit 63.
std::optional<Error> check_layout(std::string_view text) {
    if (text.size() % 4 != 0) {
        return Error(fmt::format("Invalid base64 length {}: not a multiple of 4", text.size()));
    }
    const auto stray = std::ranges::find_if(text, [](char character) {
        return character != '=' && !is_alphabet_character(character);
    });
    if (stray != text.end()) {
        return Error(fmt::format("Invalid base64 character 0x{:02X} at offset {}",
                                 static_cast<unsigned char>(*stray), stray - text.begin()));
    }
    // Padding is canonical when the "=" signs are exactly the last one or two characters.
    const std::size_t first_pad = text.find('=');
    if (first_pad == std::string_view::npos) return std::nullopt;
    if (text.size() - first_pad > 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos) {
        return Error(fmt::format("Invalid base64 padding at offset {}", first_pad));
    }
    return std::nullopt;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    // The encoded length libsodium reports includes its terminating NUL.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (auto broken = check_layout(text)) return std::unexpected(std::move(*broken));
    if (text.empty()) return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    std::size_t decoded_length = 0;
    const char* end = nullptr;
    // No ignore set, and the end pointer must reach the end: libsodium stops quietly at the
    // first character that does not belong. With the layout checked, what it can still refuse
    // is data bits left over in the last character before the padding.
    const int status = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr,
                                         &decoded_length, &end, sodium_base64_VARIANT_ORIGINAL);
    if (status != 0 || end != text.data() + text.size()) {
        const std::size_t last_data_character = text.find_last_not_of('=');
        return fail(fmt::format("Invalid base64 trailing bits at offset {}", last_data_character));
    }
    bytes.resize(decoded_length);
    return bytes;
}

}  // namespace quillbox::crypto
