// Feeds arbitrary bytes to the opening sequence of a fetched note, as four lines: the sealed
// content, the salt and the nonce as the service sent them, and the password. Any bytes must
// fail cleanly at one of the sequence's steps. What opens must be UTF-8 and the very plaintext
// that was sealed: sealed again under the same key and nonce it gives back the decoded content.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64.hpp"
#include "crypto.hpp"
#include "utf8.hpp"

namespace {

namespace crypto = quillbox::crypto;

// The messages the opening sequence fails with, one per step.
constexpr std::array<std::string_view, 7> step_failures = {
    "Failed to decode encrypted content",
    "Failed to decode salt",
    "Failed to decode nonce",
    "Invalid salt length",
    "Invalid nonce length",
    "Failed to decrypt note. Wrong password or corrupted data.",
    "Decrypted content is not valid UTF-8",
};

[[noreturn]] void violation(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The next line of `input`, removed from it; the rest of the input when no newline is left.
std::string_view next_line(std::string_view& input) {
    const std::size_t end = std::min(input.find('\n'), input.size());
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    return line;
}

template <std::size_t size>
std::array<std::uint8_t, size> decoded_array(std::string_view text) {
    const auto bytes = crypto::decode_base64(text);
    if (!bytes || bytes->size() != size) violation("an opened note's parameter does not decode", text);
    std::array<std::uint8_t, size> array{};
    std::ranges::copy(*bytes, array.begin());
    return array;
}

void check_opened(std::string_view plaintext, std::string_view content, std::string_view salt, std::string_view nonce,
                  std::string_view password) {
    if (!quillbox::validate_utf8(plaintext)) violation("opened content is not UTF-8", plaintext);
    const crypto::Key key = crypto::derive_key(password, decoded_array<crypto::salt_size>(salt));
    const auto resealed = crypto::encrypt(crypto::as_bytes(plaintext), key, decoded_array<crypto::nonce_size>(nonce));
    const auto sealed = crypto::decode_base64(content);
    if (!resealed || !sealed || *resealed != *sealed) violation("opened content is not what was sealed", plaintext);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = crypto::initialise().has_value();
    if (!ready) violation("cannot initialise", "libsodium");

    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view content = next_line(input);
    const std::string_view salt = next_line(input);
    const std::string_view nonce = next_line(input);
    const std::string_view password = input;

    const auto opened = crypto::open_note(std::string(content), salt, nonce, password);
    if (opened) {
        check_opened(*opened, content, salt, nonce, password);
    } else if (std::ranges::find(step_failures, opened.error().message()) == step_failures.end()) {
        violation("failure outside the opening steps", opened.error().message());
    }
    return 0;
}
