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

// The code point of the C1 control or bidirectional formatting character that starts `text`
// (UTF-8), or 0 if it starts with neither.
char32_t invisible_format_character(std::string_view text) {
    const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return byte(1);
    if (text.size() >= 3 && byte(0) == 0xE2) {
        const char32_t code_point = 0x2000 | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        const bool continuation = (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80;
        if (continuation && ((code_point >= 0x202A && code_point <= 0x202E) || (code_point >= 0x2066 && code_point <= 0x2069))) {
            return code_point;
        }
    }
    return 0;
}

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

std::string visible(std::string_view text, LineBreaks line_breaks) {
    // Reserved for the longest outcome, so that no partial copy of a secret is left behind by growth.
    std::string shown;
    shown.reserve(4 * text.size());
    for (std::size_t index = 0; index < text.size();) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if ((byte < 0x20 || byte == 0x7F) && !(byte == '\n' && line_breaks == LineBreaks::Kept)) {
            shown += '^';
            shown += static_cast<char>(byte ^ 0x40);
            ++index;
        } else if (const char32_t code_point = invisible_format_character(text.substr(index))) {
            shown += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(code_point));
            index += code_point <= 0x9F ? 2 : 3;
        } else {
            shown += static_cast<char>(byte);
            ++index;
        }
    }
    return shown;
}

std::string outside_text(std::string_view text, Stream stream, LineBreaks line_breaks) {
    if (::isatty(descriptor(stream)) != 1) return std::string(text);
    return visible(text, line_breaks);
}

}  // namespace quillbox::terminal
