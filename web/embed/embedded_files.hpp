#pragma once

// The table that the build generates from the bundled pages (web/embed.mjs).

#include <cstddef>
#include <string_view>

namespace quillbox::web::detail {

struct EmbeddedFile {
    // Relative to the bundle's root: "view.html", "assets/view-HASH.js".
    std::string_view name;
    std::string_view bytes;
    std::string_view content_type;
    // A strong validator, quoted, from the file's SHA-256.
    std::string_view etag;
};

extern const EmbeddedFile embedded_files[];
extern const std::size_t embedded_file_count;

}  // namespace quillbox::web::detail
