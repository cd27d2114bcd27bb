#pragma once

#include <string_view>

#include "command_line.hpp"
#include "error.hpp"

namespace quillbox::commands {

Result<void> execute(Delete arguments, std::string_view server);

}  // namespace quillbox::commands
