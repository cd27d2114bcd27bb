/*
 * Implements the text helpers: ICU lowercasing in the root locale, a whitespace-only check that
 * walks UTF-8 code points, trimming of trailing slashes, and display-safe rendering of control and
 * bidirectional formatting characters. `visible` asks `invisible_format_character` to recognise
 * the two- and three-byte UTF-8 forms of C1 controls and bidi marks. Every other byte is copied as
 * it is, so ordinary multi-byte characters pass through intact.
 */
#include "text.hpp"

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillbox::text {
namespace {

// The code point of the C1 control or bidirectional formatting character that starts `text`
// (UTF-8), or 0 if it starts with neither.
char32_t invisible_format_character(std::string_view text) {
    const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    // A C1 control U+0080 to U+009F is encoded as 0xC2 followed by a byte equal to the code point,
    // so byte(1) is returned directly.
    if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return byte(1);
    if (text.size() >= 3 && byte(0) == 0xE2) {
        // Lead byte 0xE2 covers U+2000 to U+2FFF; for example, E2 80 AE gives 0x2000 | (0x00 << 6)
        // | 0x2E = U+202E.
        const char32_t code_point = 0x2000 | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        const bool continuation = (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80;
        if (continuation && ((code_point >= 0x202A && code_point <= 0x202E) || (code_point >= 0x2066 && code_point <= 0x2069))) {
            return code_point;
        }
    }
    return 0;
}

}  // namespace

std::string lowercase(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    std::string lowered;
    text.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    return lowered;
}

bool is_blank(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 code_point = 0;
        // U8_NEXT moves `offset` past at least one byte, even on an ill-formed sequence, so the
        // loop always makes progress.
        U8_NEXT(bytes, offset, length, code_point);
        // An ill-formed sequence (negative) is not whitespace.
        if (code_point < 0 || !u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE)) return false;
    }
    return true;
}

std::string_view without_trailing_slashes(std::string_view text) noexcept {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

std::string visible(std::string_view text, LineBreaks line_breaks) {
    // Reserved for the longest outcome, so that no partial copy of a secret is left behind by growth.
    std::string shown;
    // Four output bytes per input byte covers the worst case: a two-byte C1 control becomes the
    // eight characters "<U+0085>".
    shown.reserve(4 * text.size());
    for (std::size_t index = 0; index < text.size();) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if ((byte < 0x20 || byte == 0x7F) && !(byte == '\n' && line_breaks == LineBreaks::Kept)) {
            shown += '^';
            // Flipping bit 0x40 yields the caret letter: ESC 0x1B becomes '[', and DEL 0x7F
            // becomes '?'.
            shown += static_cast<char>(byte ^ 0x40);
            ++index;
        } else if (const char32_t code_point = invisible_format_character(text.substr(index))) {
            shown += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(code_point));
            // C1 controls take two bytes and bidi marks take three, which matches what
            // `invisible_format_character` recognises.
            index += code_point <= 0x9F ? 2 : 3;
        } else {
            shown += static_cast<char>(byte);
            ++index;
        }
    }
    return shown;
}

}  // namespace quillbox::text
