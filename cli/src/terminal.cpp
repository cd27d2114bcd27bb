#include "terminal.hpp"

#include <unistd.h>

#include "io.hpp"

namespace quillbox::terminal {

Result<void> print(std::string_view text) {
    if (const std::error_code error = io::write_all(STDOUT_FILENO, text)) {
        return fail("Failed to write to standard output", Error(error.message()));
    }
    return {};
}

void print_error(std::string_view text) { static_cast<void>(io::write_all(STDERR_FILENO, text)); }

}  // namespace quillbox::terminal
