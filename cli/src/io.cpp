#include "io.hpp"

#include <cerrno>
#include <unistd.h>

namespace quillbox::io {

std::error_code write_all(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace quillbox::io
