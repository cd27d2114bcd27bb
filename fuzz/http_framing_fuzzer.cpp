// Feeds raw connection bytes to the service's reading of a request (its HTTP parser with its limits
// and framing rules). Besides not crashing, the service must agree with a second, strict reading of
// the same bytes, written here from the message grammar, on whether they hold one complete
// acceptable request, where it ends, its method and target, and its body bytes: a disagreement on
// where a body ends is how a request is smuggled past a proxy.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_reading.hpp"

namespace {

using quillbox::server::HttpLimits;

bool is_tchar(unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_field_char(unsigned char c) { return c == ' ' || c == '\t' || (c >= 0x21 && c != 0x7F); }
bool is_hex(unsigned char c) { return std::isxdigit(c) != 0; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

bool is_token_list(std::string_view text) {
    while (true) {
        const auto comma = text.find(',');
        const std::string_view element = trim(text.substr(0, comma));
        if (!std::ranges::all_of(element, is_tchar)) return false;
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// Content-Length = 1*DIGIT: any number of digits, leading zeros included; none when the text is no
// such number or its value exceeds `limit`.
std::optional<std::uint64_t> decimal_at_most(std::string_view digits, std::uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return std::nullopt;
        const auto next = static_cast<std::uint64_t>(digit - '0');
        if (value > limit / 10 || next > limit - value * 10) return std::nullopt;
        value = value * 10 + next;
    }
    return value;
}

struct Field {
    std::string_view name;
    std::string value;
};

struct Strict {
    std::string method;
    std::string target;
    std::string body;
    std::size_t consumed = 0;
};

// Connection options are a list of tokens (empty elements allowed), and the service acts on them.
bool has_valid_options(const Field& field) {
    const bool options = equals_ignoring_case(field.name, "Connection") || equals_ignoring_case(field.name, "Proxy-Connection");
    return !options || is_token_list(field.value);
}

// A reading that accepts only what the grammar allows and the service's framing policy admits: one
// request line, field lines without folding, CRLF line ends, one Content-Length of digits or exactly
// "chunked" as the transfer coding (never both), a length for every method that needs a body.
class StrictReader {
public:
    StrictReader(std::string_view bytes, const HttpLimits& limits) : bytes_(bytes), limits_(limits) {}

    std::optional<Strict> read() {
        Strict out;
        const auto line = next_line();
        if (!line) return std::nullopt;
        const auto first_space = line->find(' ');
        const auto second_space = line->find(' ', first_space == std::string_view::npos ? first_space : first_space + 1);
        if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
        const std::string_view method = line->substr(0, first_space);
        const std::string_view target = line->substr(first_space + 1, second_space - first_space - 1);
        const std::string_view version = line->substr(second_space + 1);
        if (method.empty() || !std::ranges::all_of(method, is_tchar)) return std::nullopt;
        // Visible characters; bytes above 0x7F pass the parser and meet the router, which knows no such route.
        if (target.empty() || !std::ranges::all_of(target, [](unsigned char c) { return c > 0x20 && c != 0x7F; })) return std::nullopt;
        // The service speaks HTTP/1.0 and 1.1 and refuses other versions, which it may.
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
        out.method = method;
        out.target = target;
        const auto fields = field_lines();
        if (!fields || position_ > limits_.max_head_bytes) return std::nullopt;

        std::vector<std::string_view> lengths;
        std::vector<std::string_view> codings;
        std::size_t hosts = 0;
        if (!std::ranges::all_of(*fields, has_valid_options)) return std::nullopt;
        for (const Field& field : *fields) {
            if (equals_ignoring_case(field.name, "Content-Length")) lengths.push_back(field.value);
            if (equals_ignoring_case(field.name, "Transfer-Encoding")) codings.push_back(field.value);
            hosts += equals_ignoring_case(field.name, "Host") ? 1 : 0;
        }
        // Host exactly once in HTTP/1.1, at most once in HTTP/1.0.
        if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) return std::nullopt;
        if (!codings.empty()) {
            if (codings.size() != 1 || !equals_ignoring_case(codings.front(), "chunked") || !lengths.empty()) return std::nullopt;
            if (!chunked_body(out.body)) return std::nullopt;
        } else if (lengths.size() > 1) {
            return std::nullopt;
        } else if (lengths.empty()) {
            if (method == "POST" || method == "PUT" || method == "PATCH") return std::nullopt;
        } else {
            const auto length = decimal_at_most(lengths.front(), limits_.max_body_bytes);
            if (!length || *length > bytes_.size() - position_) return std::nullopt;
            out.body = bytes_.substr(position_, *length);
            position_ += *length;
        }
        out.consumed = position_;
        return out;
    }

private:
    // The next line up to its CRLF, which is consumed; none when the bytes end first or a bare CR or
    // LF appears.
    std::optional<std::string_view> next_line() {
        const auto end = bytes_.find("\r\n", position_);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = bytes_.substr(position_, end - position_);
        if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
        position_ = end + 2;
        return line;
    }

    // Field lines up to the empty line that ends them; values without their surrounding whitespace.
    std::optional<std::vector<Field>> field_lines() {
        std::vector<Field> fields;
        while (true) {
            const auto line = next_line();
            if (!line) return std::nullopt;
            if (line->empty()) return fields;
            // A line that starts with whitespace continues the field before it (obsolete folding),
            // read as one space joining the two parts, as a recipient may.
            if (line->front() == ' ' || line->front() == '\t') {
                if (fields.empty() || !std::ranges::all_of(*line, is_field_char)) return std::nullopt;
                std::string& value = fields.back().value;
                value += ' ';
                value += trim(*line);
                value = std::string(trim(value));
                continue;
            }
            const auto colon = line->find(':');
            if (colon == std::string_view::npos || colon == 0) return std::nullopt;
            const std::string_view name = line->substr(0, colon);
            if (!std::ranges::all_of(name, is_tchar)) return std::nullopt;
            const std::string_view value = line->substr(colon + 1);
            if (!std::ranges::all_of(value, is_field_char)) return std::nullopt;
            fields.push_back({name, std::string(trim(value))});
        }
    }

    // chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF, up to a zero size, then trailer fields.
    bool chunked_body(std::string& body) {
        std::uint64_t announced = 0;
        std::size_t extension_bytes = 0;
        while (true) {
            const auto line = next_line();
            if (!line) return false;
            std::size_t digits = 0;
            while (digits < line->size() && is_hex(static_cast<unsigned char>((*line)[digits]))) ++digits;
            if (digits == 0) return false;
            const std::string_view size_text = line->substr(0, digits);
            const std::string_view extensions = line->substr(digits);
            if (!chunk_extensions(extensions)) return false;
            extension_bytes += extensions.size();
            if (extension_bytes > limits_.max_head_bytes) return false;
            const auto significant = size_text.find_first_not_of('0');
            if (significant != std::string_view::npos && size_text.size() - significant > 16) return false;
            const std::uint64_t size = significant == std::string_view::npos ? 0 : std::stoull(std::string(size_text), nullptr, 16);
            if (size > limits_.max_body_bytes - announced) return false;
            announced += size;
            if (size == 0) {
                // Trailer fields may not change the framing the body was just read by.
                const auto trailer = field_lines();
                return trailer && std::ranges::all_of(*trailer, [](const Field& field) {
                           return has_valid_options(field) && !equals_ignoring_case(field.name, "Content-Length") &&
                                  !equals_ignoring_case(field.name, "Transfer-Encoding");
                       });
            }
            if (size > bytes_.size() - position_) return false;
            body.append(bytes_.substr(position_, size));
            position_ += size;
            if (bytes_.substr(position_, 2) != "\r\n") return false;
            position_ += 2;
        }
    }

    // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ), a value being a
    // token or a quoted string.
    static bool chunk_extensions(std::string_view text) {
        std::size_t at = 0;
        const auto skip_whitespace = [&] {
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        };
        const auto token = [&] {
            const std::size_t start = at;
            while (at < text.size() && is_tchar(static_cast<unsigned char>(text[at]))) ++at;
            return at > start;
        };
        while (true) {
            // Whitespace only ever comes before a ";" here, never at the end of the line.
            if (at == text.size()) return true;
            skip_whitespace();
            if (at == text.size() || text[at] != ';') return false;
            ++at;
            skip_whitespace();
            if (!token()) return false;
            const std::size_t name_end = at;
            skip_whitespace();
            if (at == text.size() || text[at] != '=') {
                at = name_end;
                continue;
            }
            ++at;
            skip_whitespace();
            if (at < text.size() && text[at] == '"') {
                // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE; both take blanks, visible
                // characters and obs-text, no other control.
                ++at;
                while (at < text.size() && text[at] != '"') {
                    if (text[at] == '\\') ++at;
                    if (at == text.size() || !is_field_char(static_cast<unsigned char>(text[at]))) return false;
                    ++at;
                }
                if (at >= text.size()) return false;
                ++at;
            } else if (!token()) {
                return false;
            }
        }
    }

    std::string_view bytes_;
    const HttpLimits& limits_;
    std::size_t position_ = 0;
};

[[noreturn]] void violation(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s, for the %zu bytes:\n%.*s\n", what, input.size(), static_cast<int>(std::min<std::size_t>(input.size(), 2000)),
                 input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const HttpLimits limits;
    const auto service = quillbox::server::read_request(input, limits);
    const auto strict = StrictReader(input, limits).read();
    const auto* read = std::get_if<quillbox::server::ReadRequest>(&service);
    if ((read != nullptr) != strict.has_value()) violation(read != nullptr ? "the service accepts what the strict reading refuses" : "the service refuses what the strict reading accepts", input);
    if (read == nullptr) return 0;
    if (read->consumed != strict->consumed) violation("the request ends at a different byte", input);
    if (read->method != strict->method || read->target != strict->target) violation("method or target differ", input);
    if (read->body != strict->body) violation("body bytes differ", input);
    return 0;
}
