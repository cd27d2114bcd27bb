#include "url/encoding.hpp"

#include <cstdint>

namespace quillbox::url {

namespace {

constexpr char32_t replacement_character = 0xFFFD;

// The decoder state of the Encoding Standard's UTF-8 decoder.
struct Utf8Decoder {
    char32_t code_point = 0;
    int bytes_needed = 0;
    int bytes_seen = 0;
    unsigned lower_boundary = 0x80;
    unsigned upper_boundary = 0xBF;

    void reset() {
        code_point = 0;
        bytes_needed = 0;
        bytes_seen = 0;
        lower_boundary = 0x80;
        upper_boundary = 0xBF;
    }
};

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    Utf8Decoder d;
    std::size_t index = 0;
    while (index < bytes.size()) {
        const unsigned byte = static_cast<unsigned char>(bytes[index]);
        if (d.bytes_needed == 0) {
            ++index;
            if (byte <= 0x7F) {
                out.push_back(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                d.bytes_needed = 1;
                d.code_point = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0) d.lower_boundary = 0xA0;
                if (byte == 0xED) d.upper_boundary = 0x9F;
                d.bytes_needed = 2;
                d.code_point = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) d.lower_boundary = 0x90;
                if (byte == 0xF4) d.upper_boundary = 0x8F;
                d.bytes_needed = 3;
                d.code_point = byte & 0x07;
            } else {
                out.push_back(replacement_character);
            }
            continue;
        }
        if (byte < d.lower_boundary || byte > d.upper_boundary) {
            // The byte ends the broken sequence and is then read again on its own.
            d.reset();
            out.push_back(replacement_character);
            continue;
        }
        ++index;
        d.lower_boundary = 0x80;
        d.upper_boundary = 0xBF;
        d.code_point = (d.code_point << 6) | (byte & 0x3F);
        if (++d.bytes_seen == d.bytes_needed) {
            out.push_back(d.code_point);
            d.reset();
        }
    }
    if (d.bytes_needed != 0) out.push_back(replacement_character);
    return out;
}

void append_utf8(std::string& out, char32_t code_point) {
    const auto c = static_cast<std::uint32_t>(code_point);
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (const char32_t c : code_points) append_utf8(out, c);
    return out;
}

bool in_encode_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return c == U' ' || c == U'"' || c == U'<' || c == U'>' || c == U'`';
        case EncodeSet::query:
            return c == U' ' || c == U'"' || c == U'#' || c == U'<' || c == U'>';
        case EncodeSet::special_query:
            return in_encode_set(c, EncodeSet::query) || c == U'\'';
        case EncodeSet::path:
            return in_encode_set(c, EncodeSet::query) || c == U'?' || c == U'^' || c == U'`' || c == U'{' ||
                   c == U'}';
        case EncodeSet::userinfo:
            return in_encode_set(c, EncodeSet::path) || c == U'/' || c == U':' || c == U';' || c == U'=' ||
                   c == U'@' || (c >= U'[' && c <= U']') || c == U'|';
        case EncodeSet::component:
            return in_encode_set(c, EncodeSet::userinfo) || (c >= U'$' && c <= U'&') || c == U'+' || c == U',';
    }
    return true;
}

void append_percent_encoded(std::string& out, char32_t code_point, EncodeSet set) {
    if (!in_encode_set(code_point, set)) {
        out.push_back(static_cast<char>(code_point));
        return;
    }
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, code_point);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        out.push_back('%');
        out.push_back(hex_digits[value >> 4]);
        out.push_back(hex_digits[value & 0x0F]);
    }
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(input[i + 2]))));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

}  // namespace quillbox::url
