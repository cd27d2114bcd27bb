#pragma once

// All writing to the standard streams goes through here, so that partial and interrupted writes
// are handled once and a closed or full output is reported instead of ignored.

#include <string_view>

#include "error.hpp"

namespace quillbox::terminal {

// Writes all of `text` to standard output; fails with "Failed to write to standard output".
Result<void> print(std::string_view text);

// Writes all of `text` to standard error. Best effort: there is nowhere left to report a failure.
void print_error(std::string_view text);

}  // namespace quillbox::terminal
