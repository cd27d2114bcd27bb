#pragma once

// The table that the build generates from the bundled pages (web/embed.mjs).

#include <cstddef>
#include <string_view>

#include "web_assets.hpp"

namespace quillbox::web::detail {

struct EmbeddedFile {
    // Relative to the bundle's root: "view.html", "assets/view-HASH.js".
    std::string_view name;
    std::string_view content_type;
    // By Encoding: the file as built, gzip and Brotli, each with its validator from its SHA-256.
    std::array<Representation, kEncodingCount> forms;
};

extern const EmbeddedFile embedded_files[];
extern const std::size_t embedded_file_count;

}  // namespace quillbox::web::detail
