#include "web_pages.hpp"

#include <algorithm>
#include <array>

namespace quillbox::server {
namespace {

// Whether an If-None-Match list names `etag` (or is "*"). Weak validators compare by their opaque
// part, as RFC 9110 prescribes for this header.
bool matches_any(std::string_view list, std::string_view etag) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view candidate = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const std::size_t first = candidate.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        candidate = candidate.substr(first, candidate.find_last_not_of(" \t") - first + 1);
        if (candidate.starts_with("W/")) candidate.remove_prefix(2);
        if (candidate == "*" || candidate == etag) return true;
    }
    return false;
}

}  // namespace

PageAnswer page_answer(const web::Asset& asset, std::string_view if_none_match, std::string_view accept_encoding) {
    const std::array<bool, web::kEncodingCount> offered = asset.offered();
    const web::Encoding encoding = web::choose_encoding(accept_encoding, offered);
    const web::Representation& form = asset.in(encoding);
    PageAnswer answer;
    for (const web::Header& header : web::security_headers) answer.headers.emplace_back(header.name, header.value);
    answer.headers.emplace_back("Cache-Control", web::cache_control(asset.caching));
    // Caches keep one copy per encoding only when told that the answer depends on the request's
    // Accept-Encoding; a 304 says so too, as the 200 it stands for would.
    if (std::ranges::count(offered, true) > 1) answer.headers.emplace_back("Vary", "Accept-Encoding");
    answer.headers.emplace_back("ETag", form.etag);
    if (!if_none_match.empty() && matches_any(if_none_match, form.etag)) {
        answer.status = 304;
        return answer;
    }
    answer.headers.emplace_back("Content-Type", asset.content_type);
    if (encoding != web::Encoding::Identity) answer.headers.emplace_back("Content-Encoding", web::content_coding(encoding));
    answer.body = form.bytes;
    return answer;
}

}  // namespace quillbox::server
