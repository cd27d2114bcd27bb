#pragma once

// Text helpers shared by the commands, the client and the service: Unicode-aware checks of user input,
// the trimming of server URLs, and outside texts made safe to show on a terminal.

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

enum class LineBreaks { Shown, Kept };

// `text` with its control characters made visible: C0 controls and DEL in caret notation ("^["
// for ESC, "^?" for DEL), C1 controls and the bidirectional embeddings, overrides and isolates
// (U+202A to U+202E, U+2066 to U+2069) as "<U+202E>". Line breaks stay as they are if asked.
std::string visible(std::string_view text, LineBreaks line_breaks = LineBreaks::Shown);

}  // namespace quillbox::text
