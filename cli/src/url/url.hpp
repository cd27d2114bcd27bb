#pragma once

// Absolute URLs as the WHATWG URL Standard's basic URL parser reads them (without a base URL),
// with their serializations: the whole URL, its path and the ASCII serialization of its origin.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::url {

// Why a text is not an absolute URL: a short description, meant to be shown as the cause of
// an error of the caller's own.
struct ParseError {
    std::string message;
};

class Url {
public:
    // Lower-case scheme without the ":".
    const std::string& scheme() const noexcept { return scheme_; }
    // Percent-encoded credentials; empty when absent.
    const std::string& username() const noexcept { return username_; }
    const std::string& password() const noexcept { return password_; }
    // The serialized host: absent for URLs without one, empty for the empty host of "file:///".
    const std::optional<std::string>& host() const noexcept { return host_; }
    // Absent when not given or equal to the scheme's default port.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // Percent-encoded query and fragment, without their "?" and "#".
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }

    // True for ftp, file, http, https, ws and wss.
    bool is_special() const noexcept;
    // True for URLs such as "mailto:someone" whose path is one opaque string, not segments.
    bool has_opaque_path() const noexcept { return opaque_path_.has_value(); }

    // The serialized path: the opaque path, or "/" before each segment.
    std::string pathname() const;
    // The whole URL, serialized.
    std::string href() const;
    // The ASCII serialization of the URL's origin: scheme "://" host [":" port] for http, https,
    // ws, wss and ftp (and for blob URLs wrapping an http or https URL), "null" for all others.
    std::string origin() const;

private:
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::optional<std::string> opaque_path_;
    std::vector<std::string> path_segments_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses UTF-8 text as an absolute URL; ill-formed UTF-8 reads as U+FFFD.
std::expected<Url, ParseError> parse(std::string_view input);

}  // namespace quillbox::url
