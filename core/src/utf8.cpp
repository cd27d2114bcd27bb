#include "utf8.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quillbox {
namespace {

// A byte that can start a multi-byte sequence; a sequence that starts with one and runs into
// the end of the text is cut short rather than malformed.
bool is_multibyte_lead(std::uint8_t byte) { return byte >= 0xC2 && byte <= 0xF4; }

}  // namespace

Result<void> validate_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    std::size_t offset = 0;
    while (offset < length) {
        const std::size_t start = offset;
        UChar32 code_point = 0;
        U8_NEXT(bytes, offset, length, code_point);
        if (code_point >= 0) continue;
        if (offset == length && is_multibyte_lead(bytes[start])) {
            return fail(fmt::format("incomplete UTF-8 sequence at byte offset {}", start));
        }
        return fail(fmt::format("invalid UTF-8 sequence at byte offset {}", start));
    }
    return {};
}

}  // namespace quillbox
