// The basic URL parser's state machine, for absolute URLs (there is never a base URL here, so
// the states that resolve relative references are absent).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "url/encoding.hpp"
#include "url/host.hpp"
#include "url/scheme.hpp"
#include "url/url.hpp"

namespace quillbox::url {

namespace {

// Stands for the end of the input; no code point has this value.
constexpr char32_t eof = 0xFFFFFFFF;

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_ascii_tab_or_newline(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r'; }

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::u32string clean_input(std::u32string_view input) {
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
    std::u32string cleaned;
    cleaned.reserve(input.size());
    for (const char32_t c : input) {
        if (!is_ascii_tab_or_newline(c)) cleaned.push_back(c);
    }
    return cleaned;
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
           equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

bool is_windows_drive_letter(std::u32string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == U':' || text[1] == U'|');
}

// Path segments are ASCII once percent-encoded.
bool is_windows_drive_letter(std::string_view segment) {
    return segment.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(segment[0])) &&
           (segment[1] == ':' || segment[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view segment) {
    return is_windows_drive_letter(segment) && segment[1] == ':';
}

std::unexpected<ParseError> failure(const char* message) { return std::unexpected(ParseError{message}); }

}  // namespace

class UrlParser {
public:
    explicit UrlParser(std::u32string input) : input_(std::move(input)) {}

    std::expected<Url, ParseError> run();

private:
    enum class State {
        scheme_start,
        scheme,
        special_authority_slashes,
        special_authority_ignore_slashes,
        path_or_authority,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    // Each step reads the code point at the pointer and may move the pointer or the state.
    std::expected<void, ParseError> step(char32_t c);

    std::expected<void, ParseError> scheme_step(char32_t c);
    std::expected<void, ParseError> authority_step(char32_t c);
    std::expected<void, ParseError> host_step(char32_t c);
    std::expected<void, ParseError> port_step(char32_t c);
    std::expected<void, ParseError> file_host_step(char32_t c);
    void path_start_step(char32_t c);
    void path_step(char32_t c);
    void opaque_path_step(char32_t c);
    void query_step(char32_t c);

    bool remaining_starts_with(char32_t c) const {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() && input_[next] == c;
    }
    bool is_special() const { return is_special_scheme(url_.scheme_); }
    // The code points that end an authority, host, port or path segment.
    bool ends_component(char32_t c) const {
        return c == eof || c == U'/' || c == U'?' || c == U'#' || (is_special() && c == U'\\');
    }
    void shorten_path();
    void start_query() {
        url_.query_.emplace();
        state_ = State::query;
    }
    void start_fragment() {
        url_.fragment_.emplace();
        state_ = State::fragment;
    }

    std::u32string input_;
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::scheme_start;
    Url url_;
    // Code points of the authority, host, port or file host being read.
    std::u32string buffer_;
    // The percent-encoded path segment being read.
    std::string segment_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::expected<Url, ParseError> UrlParser::run() {
    for (;; ++pointer_) {
        const bool at_end = pointer_ >= static_cast<std::ptrdiff_t>(input_.size());
        const char32_t c = at_end ? eof : input_[static_cast<std::size_t>(pointer_)];
        if (auto stepped = step(c); !stepped) return std::unexpected(std::move(stepped.error()));
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return std::move(url_);
}

std::expected<void, ParseError> UrlParser::step(char32_t c) {
    switch (state_) {
        case State::scheme_start:
            if (!is_ascii_alpha(c)) return failure("relative URL without a base");
            url_.scheme_.push_back(static_cast<char>(ascii_lower(c)));
            state_ = State::scheme;
            return {};
        case State::scheme:
            return scheme_step(c);
        case State::special_authority_slashes:
            state_ = State::special_authority_ignore_slashes;
            if (c == U'/' && remaining_starts_with(U'/')) {
                ++pointer_;
            } else {
                --pointer_;
            }
            return {};
        case State::special_authority_ignore_slashes:
            if (c != U'/' && c != U'\\') {
                state_ = State::authority;
                --pointer_;
            }
            return {};
        case State::path_or_authority:
            if (c == U'/') {
                state_ = State::authority;
            } else {
                state_ = State::path;
                --pointer_;
            }
            return {};
        case State::authority:
            return authority_step(c);
        case State::host:
            return host_step(c);
        case State::port:
            return port_step(c);
        case State::file:
            url_.scheme_ = "file";
            url_.host_.emplace();
            if (c == U'/' || c == U'\\') {
                state_ = State::file_slash;
            } else {
                state_ = State::path;
                --pointer_;
            }
            return {};
        case State::file_slash:
            if (c == U'/' || c == U'\\') {
                state_ = State::file_host;
            } else {
                state_ = State::path;
                --pointer_;
            }
            return {};
        case State::file_host:
            return file_host_step(c);
        case State::path_start:
            path_start_step(c);
            return {};
        case State::path:
            path_step(c);
            return {};
        case State::opaque_path:
            opaque_path_step(c);
            return {};
        case State::query:
            query_step(c);
            return {};
        case State::fragment:
            if (c != eof) append_percent_encoded(*url_.fragment_, c, EncodeSet::fragment);
            return {};
    }
    return {};
}

std::expected<void, ParseError> UrlParser::scheme_step(char32_t c) {
    if (is_ascii_alphanumeric(c) || c == U'+' || c == U'-' || c == U'.') {
        url_.scheme_.push_back(static_cast<char>(ascii_lower(c)));
        return {};
    }
    // Without a base URL, text that does not begin with a scheme and ":" is no URL.
    if (c != U':') return failure("relative URL without a base");
    if (url_.scheme_ == "file") {
        state_ = State::file;
    } else if (is_special()) {
        state_ = State::special_authority_slashes;
    } else if (remaining_starts_with(U'/')) {
        state_ = State::path_or_authority;
        ++pointer_;
    } else {
        url_.opaque_path_.emplace();
        state_ = State::opaque_path;
    }
    return {};
}

std::expected<void, ParseError> UrlParser::authority_step(char32_t c) {
    if (c == U'@') {
        // Only the last "@" ends the credentials; earlier ones belong to them.
        if (at_sign_seen_) buffer_.insert(0, U"%40");
        at_sign_seen_ = true;
        for (const char32_t code_point : buffer_) {
            if (code_point == U':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, code_point,
                                   EncodeSet::userinfo);
        }
        buffer_.clear();
        return {};
    }
    if (ends_component(c)) {
        if (at_sign_seen_ && buffer_.empty()) return failure("empty host");
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::host;
        return {};
    }
    buffer_.push_back(c);
    return {};
}

std::expected<void, ParseError> UrlParser::host_step(char32_t c) {
    if (c == U':' && !inside_brackets_) {
        if (buffer_.empty()) return failure("empty host");
        auto host = parse_host(buffer_, !is_special());
        if (!host) return std::unexpected(std::move(host.error()));
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::port;
        return {};
    }
    if (ends_component(c)) {
        --pointer_;
        if (is_special() && buffer_.empty()) return failure("empty host");
        auto host = parse_host(buffer_, !is_special());
        if (!host) return std::unexpected(std::move(host.error()));
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::path_start;
        return {};
    }
    if (c == U'[') inside_brackets_ = true;
    if (c == U']') inside_brackets_ = false;
    buffer_.push_back(c);
    return {};
}

std::expected<void, ParseError> UrlParser::port_step(char32_t c) {
    if (is_ascii_digit(c)) {
        buffer_.push_back(c);
        return {};
    }
    if (!ends_component(c)) return failure("invalid port number");
    if (!buffer_.empty()) {
        std::uint32_t port = 0;
        for (const char32_t digit : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(digit - U'0');
            if (port > UINT16_MAX) return failure("port number out of range");
        }
        if (default_port(url_.scheme_) == port) {
            url_.port_.reset();
        } else {
            url_.port_ = static_cast<std::uint16_t>(port);
        }
        buffer_.clear();
    }
    state_ = State::path_start;
    --pointer_;
    return {};
}

std::expected<void, ParseError> UrlParser::file_host_step(char32_t c) {
    if (c != eof && c != U'/' && c != U'\\' && c != U'?' && c != U'#') {
        buffer_.push_back(c);
        return {};
    }
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
        // "file://c:/" names a drive, not a host: the letter becomes the first path segment.
        segment_ = encode_utf8(buffer_);
        buffer_.clear();
        state_ = State::path;
        return {};
    }
    if (buffer_.empty()) {
        url_.host_.emplace();
        state_ = State::path_start;
        return {};
    }
    auto host = parse_host(buffer_, false);
    if (!host) return std::unexpected(std::move(host.error()));
    if (*host == "localhost") host->clear();
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::path_start;
    return {};
}

void UrlParser::path_start_step(char32_t c) {
    if (is_special()) {
        state_ = State::path;
        if (c != U'/' && c != U'\\') --pointer_;
    } else if (c == U'?') {
        start_query();
    } else if (c == U'#') {
        start_fragment();
    } else if (c != eof) {
        state_ = State::path;
        if (c != U'/') --pointer_;
    }
}

void UrlParser::shorten_path() {
    auto& path = url_.path_segments_;
    // A lone drive letter of a file URL stays: "file:///c:/.." is still on drive c.
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path.front())) return;
    if (!path.empty()) path.pop_back();
}

void UrlParser::path_step(char32_t c) {
    if (!ends_component(c)) {
        append_percent_encoded(segment_, c, EncodeSet::path);
        return;
    }
    auto& path = url_.path_segments_;
    const bool slash_follows = c == U'/' || (is_special() && c == U'\\');
    if (is_double_dot_segment(segment_)) {
        shorten_path();
        if (!slash_follows) path.emplace_back();
    } else if (is_single_dot_segment(segment_)) {
        if (!slash_follows) path.emplace_back();
    } else {
        if (url_.scheme_ == "file" && path.empty() && is_windows_drive_letter(std::string_view(segment_))) {
            segment_[1] = ':';
        }
        path.push_back(std::move(segment_));
    }
    segment_.clear();
    if (c == U'?') start_query();
    if (c == U'#') start_fragment();
}

void UrlParser::opaque_path_step(char32_t c) {
    if (c == U'?') {
        start_query();
    } else if (c == U'#') {
        start_fragment();
    } else if (c == U' ') {
        // A space right before the query or fragment is encoded so that it cannot become a
        // trailing space, which reading the URL back would strip.
        *url_.opaque_path_ += remaining_starts_with(U'?') || remaining_starts_with(U'#') ? "%20" : " ";
    } else if (c != eof) {
        append_percent_encoded(*url_.opaque_path_, c, EncodeSet::c0_control);
    }
}

void UrlParser::query_step(char32_t c) {
    if (c == U'#') {
        start_fragment();
    } else if (c != eof) {
        append_percent_encoded(*url_.query_, c, is_special() ? EncodeSet::special_query : EncodeSet::query);
    }
}

std::expected<Url, ParseError> parse(std::string_view input) {
    return UrlParser(clean_input(decode_utf8(input))).run();
}

}  // namespace quillbox::url
