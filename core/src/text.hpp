#pragma once

// Text helpers shared by the commands and the client: Unicode-aware checks of user input, and the
// trimming of server URLs.

#include <string>
#include <string_view>

namespace quillbox::text {

// Full Unicode lowercasing (root locale), so that e.g. the Kelvin sign becomes "k".
std::string lowercase(std::string_view utf8);

// True when nothing is left after removing leading and trailing White_Space characters
// (no-break space and line separator included).
bool is_blank(std::string_view utf8);

// `text` without its trailing "/" characters, a whole run of them included.
std::string_view without_trailing_slashes(std::string_view text) noexcept;

}  // namespace quillbox::text
