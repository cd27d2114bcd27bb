#include "terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "io.hpp"

namespace quillbox::terminal {
namespace {

constexpr std::string_view kWriteFailed = "Failed to write to standard output";

int descriptor(Stream stream) { return stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool reserve_standard_streams() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower descriptors are open by now, so this takes exactly `fd`.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

Result<void> check_output_writable() {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags == -1) return fail(std::string(kWriteFailed), Error(std::error_code(errno, std::system_category()).message()));
    if ((flags & O_ACCMODE) == O_RDONLY) {
        return fail(std::string(kWriteFailed), Error(std::make_error_code(std::errc::bad_file_descriptor).message()));
    }
    return {};
}

Result<void> print(std::string_view text) {
    if (const std::error_code error = io::write_all(STDOUT_FILENO, text)) {
        return fail(std::string(kWriteFailed), Error(error.message()));
    }
    return {};
}

void print_error(std::string_view text) { static_cast<void>(io::write_all(STDERR_FILENO, text)); }

std::string outside_text(std::string_view text, Stream stream, LineBreaks line_breaks) {
    if (::isatty(descriptor(stream)) != 1) return std::string(text);
    return visible(text, line_breaks);
}

}  // namespace quillbox::terminal
