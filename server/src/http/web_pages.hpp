#pragma once

// The browser pages as HTTP answers, whatever serves them: status, headers and body for a GET or
// HEAD of a page or asset path, compressed as the client accepts, with revalidation by ETag.

#include <string_view>
#include <utility>
#include <vector>

#include "web_assets.hpp"

namespace quillbox::server {

struct PageAnswer {
    // 200, or 304 when the client's cached copy is current.
    int status = 200;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    // Empty for 304.
    std::string_view body;
};

// The answer with `asset` (which routing found for the request's path), in the encoding the request's
// Accept-Encoding prefers among those embedded. `if_none_match` and `accept_encoding` are the request's
// headers, empty when it has none.
PageAnswer page_answer(const web::Asset& asset, std::string_view if_none_match, std::string_view accept_encoding);

// Sent with every API answer: notes and tokens must not linger in any cache.
inline constexpr std::pair<std::string_view, std::string_view> api_cache_control{"Cache-Control", "no-store"};

}  // namespace quillbox::server
