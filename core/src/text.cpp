#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quillbox::text {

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

}  // namespace quillbox::text
