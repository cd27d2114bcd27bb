#pragma once

// The browser pages embedded in the service binary: which file answers a request path, with its
// bytes, content type and how it may be cached, and the headers every page response carries. Knows
// nothing of HTTP libraries, so that any server layer can serve them.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quillbox::web {

enum class Caching {
    // A page shell (or robots.txt): never kept, so that a new release takes effect at once and Back
    // never brings back a page that showed a decrypted note or a new note's password.
    NotStored,
    // A content-hashed asset: its name changes with its bytes, so it never needs checking.
    Immutable,
};

// The content codings a file is embedded in, compressed at build time.
enum class Encoding { Identity, Gzip, Brotli };
inline constexpr std::size_t kEncodingCount = 3;

// One encoding of a file: its bytes and its own strong validator, quoted, so that a cache never
// takes one encoding's bytes for another's.
struct Representation {
    std::string_view bytes;
    std::string_view etag;
};

struct Asset {
    std::string_view content_type;
    Caching caching;
    // By Encoding; a compressed form that would not be smaller is left out, with empty bytes.
    std::array<Representation, kEncodingCount> forms;

    const Representation& in(Encoding encoding) const { return forms[static_cast<std::size_t>(encoding)]; }
    // Which encodings this file is offered in; Identity always.
    std::array<bool, kEncodingCount> offered() const;
};

// The file for a request path (without query): "/" is the create page; "/view/{id}" the view page;
// "/assets/{name}" a bundled asset; "/robots.txt" asks crawlers to keep out. A run of leading "/" counts as one, since a server URL ending in
// "/" yields share URLs with "//view/{id}", whose relative asset URLs then start with "//" too.
std::optional<Asset> find_asset(std::string_view path);

// The encoding to send, for a request's Accept-Encoding value (empty when it has none) and the
// encodings `offered`: the one the client weighs highest, Brotli before gzip before none on a tie.
// The header's `q=0` excludes a coding, `*` stands for those it does not name, and a client that
// accepts nothing offered gets the file unencoded, which every client can read. Costs one pass over
// the value, whatever it holds.
Encoding choose_encoding(std::string_view accept_encoding, std::array<bool, kEncodingCount> offered);

// The Content-Encoding value for a compressed encoding; empty for Identity.
std::string_view content_coding(Encoding encoding);

// The Cache-Control value for a page or asset.
std::string_view cache_control(Caching caching);

struct Header {
    std::string_view name;
    std::string_view value;
};

// Sent with every page and asset: scripts, workers, styles and connections from this origin only, no
// inline script or style, no framing, no referrer, no MIME sniffing, a browsing context of its own,
// and no place in a search engine's index (a share URL found there would be a note read by strangers).
inline constexpr std::array<Header, 5> security_headers{{
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; worker-src 'self'; "
     "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"X-Robots-Tag", "noindex"},
}};

}  // namespace quillbox::web
