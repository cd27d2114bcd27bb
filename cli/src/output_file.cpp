#include "output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "io.hpp"

namespace quillbox {
namespace {

Error system_error(int number) { return Error(std::error_code(number, std::system_category()).message()); }

std::unexpected<Error> create_failed(const std::string& path, int number) {
    return fail(fmt::format("Failed to create output file: {}", path), system_error(number));
}

std::unexpected<Error> write_failed(std::error_code reason) {
    return fail("Failed to write to output file", Error(reason.message()));
}

std::filesystem::path directory_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Replacing by rename keeps the content safe but makes a new file: it is only done where nobody
// would notice the difference. A symbolic link stays a link, a file with several names keeps
// them, and a file of another owner keeps its owner; those are written in place instead.
bool can_be_replaced(const std::string& path, const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid() &&
           ::access(directory_of(path).c_str(), W_OK | X_OK) == 0;
}

// Writes all of `text` and closes `fd`; the first failure wins.
std::error_code write_and_close(int fd, std::string_view text) {
    std::error_code failure = io::write_all(fd, text);
    // close() can report a write that failed late (e.g. on a network file system).
    if (::close(fd) != 0 && !failure) failure = std::error_code(errno, std::system_category());
    return failure;
}

}  // namespace

Result<OutputFile> OutputFile::prepare(std::string path) {
    struct stat link_status {};
    if (::lstat(path.c_str(), &link_status) != 0 && errno == ENOENT) {
        // O_EXCL: the file made here is ours to remove again, never one that appeared meanwhile.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return create_failed(path, errno);
        return OutputFile(std::move(path), fd, Strategy::InPlace, /*created=*/true, 0);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return create_failed(path, errno);
    const bool replace = !S_ISLNK(link_status.st_mode) && can_be_replaced(path, link_status);
    return OutputFile(std::move(path), fd, replace ? Strategy::Replace : Strategy::InPlace, /*created=*/false,
                      link_status.st_mode & 07777);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      strategy_(other.strategy_),
      created_(std::exchange(other.created_, false)),
      written_(other.written_),
      mode_(other.mode_) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !written_) ::unlink(path_.c_str());
}

Result<void> OutputFile::write(std::string_view text) {
    auto written = strategy_ == Strategy::Replace ? replace(text) : write_in_place(text);
    written_ = written.has_value();
    return written;
}

Result<void> OutputFile::write_in_place(std::string_view text) {
    const int fd = std::exchange(fd_, -1);
    struct stat status {};
    // Only now, with the note opened, is the old content given up. Devices and pipes have none.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::ftruncate(fd, 0) != 0) {
        const int reason = errno;
        ::close(fd);
        return write_failed(std::error_code(reason, std::system_category()));
    }
    if (const std::error_code failure = write_and_close(fd, text)) return write_failed(failure);
    return {};
}

Result<void> OutputFile::replace(std::string_view text) {
    const std::filesystem::path target(path_);
    std::string temporary = (directory_of(path_) / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    // The directory may refuse a new name after all (a quota, a race): then in place it is.
    if (fd < 0) return write_in_place(text);
    ::close(std::exchange(fd_, -1));

    std::error_code failure;
    if (::fchmod(fd, mode_) != 0) failure = std::error_code(errno, std::system_category());
    if (failure) ::close(fd);
    else failure = write_and_close(fd, text);
    if (!failure && ::rename(temporary.c_str(), path_.c_str()) != 0) failure = std::error_code(errno, std::system_category());
    if (failure) {
        ::unlink(temporary.c_str());
        return write_failed(failure);
    }
    return {};
}

}  // namespace quillbox
