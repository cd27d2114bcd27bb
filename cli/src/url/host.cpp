#include "url/host.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "url/encoding.hpp"
#include "url/idna.hpp"

namespace quillbox::url {

namespace {

using Ipv6Address = std::array<std::uint16_t, 8>;

std::unexpected<ParseError> invalid_ipv6() { return std::unexpected(ParseError{"invalid IPv6 address"}); }
std::unexpected<ParseError> invalid_ipv4() { return std::unexpected(ParseError{"invalid IPv4 address"}); }

std::expected<Ipv6Address, ParseError> parse_ipv6(std::u32string_view input) {
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at_end = [&] { return pointer >= input.size(); };

    if (!input.empty() && input[0] == U':') {
        if (input.size() < 2 || input[1] != U':') return invalid_ipv6();
        pointer = 2;
        compress = ++piece_index;
    }
    while (!at_end()) {
        if (piece_index == 8) return invalid_ipv6();
        if (input[pointer] == U':') {
            if (compress) return invalid_ipv6();
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !at_end() && is_ascii_hex_digit(input[pointer])) {
            value = value * 0x10 + hex_value(input[pointer]);
            ++pointer;
            ++length;
        }
        if (!at_end() && input[pointer] == U'.') {
            // The last 32 bits written as an IPv4 address.
            if (length == 0) return invalid_ipv6();
            pointer -= length;
            if (piece_index > 6) return invalid_ipv6();
            int numbers_seen = 0;
            while (!at_end()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (input[pointer] == U'.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return invalid_ipv6();
                    }
                }
                if (at_end() || !is_ascii_digit(input[pointer])) return invalid_ipv6();
                while (!at_end() && is_ascii_digit(input[pointer])) {
                    const unsigned number = static_cast<unsigned>(input[pointer] - U'0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return invalid_ipv6();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return invalid_ipv6();
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return invalid_ipv6();
            break;
        }
        if (!at_end() && input[pointer] == U':') {
            ++pointer;
            if (at_end()) return invalid_ipv6();
        } else if (!at_end()) {
            return invalid_ipv6();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid_ipv6();
    }
    return address;
}

// The first piece of the longest run of two or more zero pieces (the first such run on a tie).
std::optional<std::size_t> compressed_piece_index(const Ipv6Address& address) {
    std::optional<std::size_t> longest_index;
    std::size_t longest_size = 1;
    std::optional<std::size_t> found_index;
    std::size_t found_size = 0;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (address[i] != 0) {
            if (found_size > longest_size) {
                longest_index = found_index;
                longest_size = found_size;
            }
            found_index.reset();
            found_size = 0;
        } else {
            if (!found_index) found_index = i;
            ++found_size;
        }
    }
    if (found_size > longest_size) return found_index;
    return longest_index;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string output = "[";
    const std::optional<std::size_t> compress = compressed_piece_index(address);
    bool ignore_zero = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            output += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (address[i] >> shift) & 0xF;
            if (leading && digit == 0 && shift != 0) continue;
            leading = false;
            output.push_back(hex_digits[digit]);
        }
        if (i != 7) output.push_back(':');
    }
    output.push_back(']');
    return output;
}

std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// Numbers too large for any IPv4 address saturate here; they fail the range checks all the same.
constexpr std::uint64_t ipv4_number_ceiling = std::uint64_t{1} << 32;

// One dot-separated part: decimal, octal with a leading "0", or hex with "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        const bool is_digit = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < '0' + radix);
        if (!is_digit) return std::nullopt;
        value = std::min(value * radix + hex_value(c), ipv4_number_ceiling);
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return invalid_ipv4();
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const std::optional<std::uint64_t> number = parse_ipv4_number(part);
        if (!number) return invalid_ipv4();
        numbers.push_back(*number);
    }
    if (std::any_of(numbers.begin(), numbers.end() - 1, [](std::uint64_t n) { return n > 255; })) {
        return invalid_ipv4();
    }
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return invalid_ipv4();
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string output;
    for (int shift = 24; shift >= 0; shift -= 8) {
        output += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) output.push_back('.');
    }
    return output;
}

std::expected<std::string, ParseError> parse_opaque_host(std::u32string_view input) {
    if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) {
        return std::unexpected(ParseError{"invalid host character"});
    }
    std::string output;
    for (const char32_t c : input) append_percent_encoded(output, c, EncodeSet::c0_control);
    return output;
}

}  // namespace

bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case U'\0': case U'\t': case U'\n': case U'\r': case U' ': case U'#': case U'/': case U':':
        case U'<': case U'>': case U'?': case U'@': case U'[': case U'\\': case U']': case U'^': case U'|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == U'%' || c == 0x7F;
}

std::expected<std::string, ParseError> parse_host(std::u32string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == U'[') {
        if (input.back() != U']' || input.size() == 1) {
            return std::unexpected(ParseError{"unclosed IPv6 address"});
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        return serialize_ipv6(*address);
    }
    if (is_opaque) return parse_opaque_host(input);

    const std::u32string domain = decode_utf8(percent_decode(encode_utf8(input)));
    std::expected<std::string, ParseError> ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return ascii_domain;
    if (ends_in_a_number(*ascii_domain)) {
        const auto address = parse_ipv4(*ascii_domain);
        if (!address) return std::unexpected(address.error());
        return serialize_ipv4(*address);
    }
    return ascii_domain;
}

}  // namespace quillbox::url
