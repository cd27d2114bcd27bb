#pragma once

// The browser pages embedded in the service binary: which file answers a request path, with its
// bytes, content type and how it may be cached, and the headers every page response carries. Knows
// nothing of HTTP libraries, so that any server layer can serve them.

#include <array>
#include <optional>
#include <string_view>

namespace quillbox::web {

enum class Caching {
    // A page shell: never kept, so that a new release takes effect at once and Back never brings
    // back a page that showed a decrypted note or a new note's password.
    NotStored,
    // A content-hashed asset: its name changes with its bytes, so it never needs checking.
    Immutable,
};

struct Asset {
    std::string_view bytes;
    std::string_view content_type;
    std::string_view etag;
    Caching caching;
};

// The file for a request path (without query): "/" is the create page; "/view/{id}" the view page;
// "/assets/{name}" a bundled asset. A run of leading "/" counts as one, since a server URL ending in
// "/" yields share URLs with "//view/{id}", whose relative asset URLs then start with "//" too.
std::optional<Asset> find_asset(std::string_view path);

// The Cache-Control value for a page or asset.
std::string_view cache_control(Caching caching);

struct Header {
    std::string_view name;
    std::string_view value;
};

// Sent with every page and asset: scripts, workers, styles and connections from this origin only, no
// inline script or style, no framing, no referrer, no MIME sniffing and a browsing context of its own.
inline constexpr std::array<Header, 4> security_headers{{
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; worker-src 'self'; "
     "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
}};

}  // namespace quillbox::web
