#include "web_assets.hpp"

#include <span>

#include "embedded_files.hpp"

namespace quillbox::web {
namespace {

constexpr std::string_view kViewPrefix = "/view/";
constexpr std::string_view kAssetPrefix = "/assets/";

// The bundle's file `directory` + `name`, compared without building the joined name.
std::optional<Asset> embedded(std::string_view directory, std::string_view name, Caching caching) {
    for (const detail::EmbeddedFile& file : std::span(detail::embedded_files, detail::embedded_file_count)) {
        if (file.name.size() == directory.size() + name.size() && file.name.starts_with(directory) &&
            file.name.ends_with(name)) {
            return Asset{file.bytes, file.content_type, file.etag, caching};
        }
    }
    return std::nullopt;
}

// The last part of a path after `prefix`, if it is one non-empty segment.
std::optional<std::string_view> single_segment_after(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return rest;
}

}  // namespace

std::optional<Asset> find_asset(std::string_view path) {
    const std::size_t first = path.find_first_not_of('/');
    if (first == 0 || path.empty()) return std::nullopt;
    // One leading "/" in place of the run.
    path = first == std::string_view::npos ? std::string_view("/") : path.substr(first - 1);
    if (path == "/") return embedded("", "create.html", Caching::NotStored);
    if (single_segment_after(path, kViewPrefix)) return embedded("", "view.html", Caching::NotStored);
    // Only files of the assets folder, by their exact name: the page shells have routes of their own.
    if (auto name = single_segment_after(path, kAssetPrefix)) return embedded("assets/", *name, Caching::Immutable);
    return std::nullopt;
}

std::string_view cache_control(Caching caching) {
    return caching == Caching::Immutable ? "public, max-age=31536000, immutable" : "no-cache, no-store";
}

}  // namespace quillbox::web
