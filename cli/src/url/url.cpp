#include "url/url.hpp"

#include <string>

#include "url/scheme.hpp"

namespace quillbox::url {

bool Url::is_special() const noexcept { return is_special_scheme(scheme_); }

std::string Url::pathname() const {
    if (opaque_path_) return *opaque_path_;
    std::string output;
    for (const std::string& segment : path_segments_) {
        output.push_back('/');
        output += segment;
    }
    return output;
}

std::string Url::href() const {
    std::string output = scheme_ + ":";
    if (host_) {
        output += "//";
        if (!username_.empty() || !password_.empty()) {
            output += username_;
            if (!password_.empty()) output += ":" + password_;
            output.push_back('@');
        }
        output += *host_;
        if (port_) output += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && path_segments_.size() > 1 && path_segments_.front().empty()) {
        // Without "/." a path starting with an empty segment would read back as a host.
        output += "/.";
    }
    output += pathname();
    if (query_) output += "?" + *query_;
    if (fragment_) output += "#" + *fragment_;
    return output;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // A blob URL belongs to the origin of the URL it wraps, when that is a web URL. (A wrapped
        // file URL would count too, but its origin is opaque anyway.)
        const auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "file" || !is_special() || !host_) return "null";
    std::string output = scheme_ + "://" + *host_;
    if (port_) output += ":" + std::to_string(*port_);
    return output;
}

}  // namespace quillbox::url
