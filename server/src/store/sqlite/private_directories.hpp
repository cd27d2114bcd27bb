#pragma once

// State directories created the way a service expects of its own: readable by its owner only.

#include <string>

#include "error.hpp"

namespace quillbox::server {

// Creates every missing directory above `file_path` with mode 0700; existing ones are left as they are.
Result<void> create_parent_directories(const std::string& file_path);

}  // namespace quillbox::server
