#pragma once

// Unicode-aware text checks used by the commands' input validation.

#include <string>
#include <string_view>

namespace quillbox::text {

// Full Unicode lowercasing (root locale), so that e.g. the Kelvin sign becomes "k".
std::string lowercase(std::string_view utf8);

// True when nothing is left after removing leading and trailing White_Space characters
// (no-break space and line separator included).
bool is_blank(std::string_view utf8);

}  // namespace quillbox::text
