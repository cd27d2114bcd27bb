#include "base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>

// The coding itself is OpenSSL's: it runs at about ten times the speed of libsodium's, whose
// constant-time table-free form buys nothing here, since everything coded (sealed content, salt,
// nonce) is public. OpenSSL's decoder is lenient, so the rules are checked here, before it runs.

namespace quillbox::crypto {
namespace {

constexpr std::uint8_t padding = 64;
constexpr std::uint8_t foreign = 255;

// The value of each character of the standard alphabet, `padding` for "=", `foreign` for the rest.
constexpr std::array<std::uint8_t, 256> character_values = [] {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::uint8_t, 256> values{};
    values.fill(foreign);
    for (std::size_t value = 0; value < alphabet.size(); ++value) {
        values[static_cast<unsigned char>(alphabet[value])] = static_cast<std::uint8_t>(value);
    }
    values['='] = padding;
    return values;
}();

std::uint8_t value_of(char character) { return character_values[static_cast<unsigned char>(character)]; }

// OpenSSL counts in int: long inputs go through in chunks of whole groups (3 bytes, 4 characters).
constexpr std::size_t bytes_per_chunk = std::size_t{3} << 28;
constexpr std::size_t characters_per_chunk = bytes_per_chunk / 3 * 4;

// The rules of the text as a whole: length, alphabet, padding layout, and zero bits in the part of
// the last character before the padding that carries no data.
std::optional<Error> check_layout(std::string_view text) {
    if (text.size() % 4 != 0) {
        return Error(fmt::format("Invalid base64 length {}: not a multiple of 4", text.size()));
    }
    const auto stray = std::ranges::find_if(text, [](char character) { return value_of(character) == foreign; });
    if (stray != text.end()) {
        return Error(fmt::format("Invalid base64 character 0x{:02X} at offset {}",
                                 static_cast<unsigned char>(*stray), stray - text.begin()));
    }
    // Padding is canonical when the "=" signs are exactly the last one or two characters.
    const std::size_t first_pad = text.find('=');
    if (first_pad == std::string_view::npos) return std::nullopt;
    const std::size_t pad_count = text.size() - first_pad;
    if (pad_count > 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos) {
        return Error(fmt::format("Invalid base64 padding at offset {}", first_pad));
    }
    // Before "==" the last character carries 2 data bits of its 6, before "=" it carries 4.
    const std::uint8_t unused_bits = pad_count == 2 ? 0x0F : 0x03;
    if ((value_of(text[first_pad - 1]) & unused_bits) != 0) {
        return Error(fmt::format("Invalid base64 trailing bits at offset {}", first_pad - 1));
    }
    return std::nullopt;
}

// The "=" signs at the end of a text that passed check_layout.
std::size_t padding_length(std::string_view text) { return text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0; }

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string text((bytes.size() + 2) / 3 * 4, '\0');
    auto* out = reinterpret_cast<unsigned char*>(text.data());
    for (std::size_t done = 0; done < bytes.size(); done += bytes_per_chunk) {
        const std::size_t length = std::min(bytes_per_chunk, bytes.size() - done);
        // Writes a NUL after each chunk: into the next one, or onto the string's own terminator.
        out += EVP_EncodeBlock(out, bytes.data() + done, static_cast<int>(length));
    }
    return text;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (auto broken = check_layout(text)) return std::unexpected(std::move(*broken));
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    auto* out = bytes.data();
    for (std::size_t done = 0; done < text.size(); done += characters_per_chunk) {
        const std::size_t length = std::min(characters_per_chunk, text.size() - done);
        const int decoded =
            EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data() + done), static_cast<int>(length));
        if (decoded < 0) return fail(fmt::format("OpenSSL refused the base64 text from offset {}", done));
        out += decoded;
    }
    // The decoder turns padding into zero bytes.
    bytes.resize(bytes.size() - padding_length(text));
    return bytes;
}

Result<std::size_t> decoded_base64_size(std::string_view text) {
    if (auto broken = check_layout(text)) return std::unexpected(std::move(*broken));
    return text.size() / 4 * 3 - padding_length(text);
}

}  // namespace quillbox::crypto
