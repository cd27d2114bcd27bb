// Feeds arbitrary bytes to the strict base64 decoder, and as data to the encoder. Strict decoding
// admits exactly one text per byte string, so the two must be inverse: a text that decodes is
// the encoding of what it decodes to, and any bytes encoded decode back to themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base64.hpp"

namespace {

[[noreturn]] void violation(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace crypto = quillbox::crypto;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto decoded = crypto::decode_base64(text)) {
        if (decoded->size() != size / 4 * 3 - static_cast<std::size_t>(text.ends_with("==") + text.ends_with('='))) {
            violation("decoded length does not follow from the text", text);
        }
        if (crypto::encode_base64(*decoded) != text) violation("accepted text is not the encoding of its bytes", text);
    } else if (decoded.error().message().empty()) {
        violation("refusal without a reason", text);
    }

    const std::string encoded = crypto::encode_base64(std::span(data, size));
    const auto back = crypto::decode_base64(encoded);
    if (!back) violation("encoding is refused by the decoder", encoded);
    if (!std::ranges::equal(*back, std::span(data, size))) violation("encoding decodes to other bytes", encoded);
    return 0;
}
