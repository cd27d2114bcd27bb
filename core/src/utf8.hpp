#pragma once

#include "error.hpp"

#include <string_view>

namespace quillbox {

// Succeeds when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF); otherwise the error names the byte offset of the first bad sequence.
Result<void> validate_utf8(std::string_view text);

}  // namespace quillbox
