#include "io.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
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

std::expected<std::string, std::error_code> read_all(int fd) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::string data;
    // A regular file announces its size, so the buffer is allocated once; the spare byte lets the
    // read that finds the end happen without growing it.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        data.resize(static_cast<std::size_t>(status.st_size) + 1);
    }
    std::size_t filled = 0;
    while (true) {
        if (filled == data.size()) data.resize(std::max(kChunk, data.size() * 2));
        const ssize_t count = ::read(fd, data.data() + filled, data.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    data.resize(filled);
    return data;
}

}  // namespace quillbox::io
