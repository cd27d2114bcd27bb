#pragma once

#include <string>

namespace quillbox {

// Overwrites a string holding a secret (a password, or a text embedding one) before it is freed.
void wipe(std::string& secret) noexcept;

}  // namespace quillbox
