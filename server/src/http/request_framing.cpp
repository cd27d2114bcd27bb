/*
 * Judges a request's framing before its body is read. request_framing splits every
 * Transfer-Encoding value into codings, answers 501 for an unknown coding, and answers 400 for any
 * list but a lone "chunked" or for one sent beside Content-Length. Otherwise it accepts at most
 * one Content-Length, which must be a plain decimal count. The remaining helpers judge Host,
 * Content-Type and Expect values with the same case-insensitive, blank-trimming comparisons.
 */
#include "request_framing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace quillbox::server {
namespace {

// Only spaces and tabs are trimmed; an all-blank value becomes empty.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Each byte is folded with std::tolower; views of differing lengths are never equal.
bool equals_ignoring_case(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// Codings registered for HTTP/1.1; a request naming any other gets 501 rather than 400.
bool is_known_coding(std::string_view coding) {
    constexpr std::array<std::string_view, 7> known = {"chunked", "compress", "deflate", "gzip", "identity", "x-gzip", "x-compress"};
    return std::ranges::any_of(known, [&](std::string_view name) { return equals_ignoring_case(coding, name); });
}

Reply bad_framing(std::string_view message) { return error_reply(400, "BAD_FRAMING", message); }

}  // namespace

std::variant<Framing, Reply> request_framing(std::string_view method, const std::vector<std::string_view>& content_lengths,
                                             const std::vector<std::string_view>& transfer_encodings) {
    if (!transfer_encodings.empty()) {
        std::vector<std::string_view> codings;
        for (std::string_view value : transfer_encodings) {
            while (true) {
                const auto comma = value.find(',');
                // Each value is split at every comma, so "gzip, chunked" gives two codings and
                // "chunked," gives "chunked" and an empty one.
                codings.push_back(trim(value.substr(0, comma)));
                if (comma == std::string_view::npos) break;
                value = value.substr(comma + 1);
            }
        }
        for (std::string_view coding : codings) {
            // Parameters on a coding are allowed by the grammar; the name is what is judged.
            const std::string_view name = trim(coding.substr(0, coding.find(';')));
            // The coding check runs before the count check, so "br, chunked" gets 501 while "gzip,
            // chunked" gets 400; an empty coding counts as unknown.
            if (!is_known_coding(name)) return error_reply(501, "UNSUPPORTED_TRANSFER_CODING", "Transfer-Encoding names a coding this service does not decode");
        }
        // This compares the whole coding, parameters included, so "chunked;a=b" is refused here.
        if (codings.size() != 1 || !equals_ignoring_case(codings.front(), "chunked")) {
            return bad_framing("Transfer-Encoding must be exactly \"chunked\"");
        }
        if (!content_lengths.empty()) return bad_framing("A request may not carry both Content-Length and Transfer-Encoding");
        return Chunked{};
    }
    if (content_lengths.size() > 1) return bad_framing("A request may carry one Content-Length");
    if (content_lengths.empty()) {
        // Other methods without a length, such as GET, are taken to have no body.
        const bool needs_body = method == "POST" || method == "PUT" || method == "PATCH";
        if (needs_body) return error_reply(411, "LENGTH_REQUIRED", "A request body needs a Content-Length");
        return NoBody{};
    }
    const std::string_view digits = trim(content_lengths.front());
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    // The whole trimmed value must be digits: "12, 12" or "-1" gives 400, and a count beyond 64
    // bits fails in from_chars with the same answer.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
        return bad_framing("Content-Length is not a decimal number");
    }
    // A length of zero is treated as no body, so no body read begins.
    if (bytes == 0) return NoBody{};
    return FixedLength{bytes};
}

std::optional<Reply> host_refusal(unsigned version, std::size_t host_fields) {
    if (host_fields > 1) return error_reply(400, "BAD_HOST", "A request may carry one Host field");
    // The version is major times ten plus minor, so an HTTP/1.0 request (10) may omit Host.
    if (host_fields == 0 && version >= 11) return error_reply(400, "BAD_HOST", "An HTTP/1.1 request must carry a Host field");
    return std::nullopt;
}

bool is_json_media_type(std::string_view content_type) {
    // Only the part before any ';' counts, so "Application/JSON; charset=utf-8" is JSON.
    return equals_ignoring_case(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

bool expects_continue(std::string_view expect) { return equals_ignoring_case(trim(expect), "100-continue"); }

}  // namespace quillbox::server
