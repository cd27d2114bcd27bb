#include "output_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "io.hpp"

namespace quillbox {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::unexpected<Error> create_failed(const std::string& path, std::error_code reason) {
    return fail(fmt::format("Failed to create output file: {}", path), Error(reason.message()));
}

std::unexpected<Error> write_failed(std::error_code reason) {
    return fail("Failed to write to output file", Error(reason.message()));
}

std::string directory_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

FileFacts facts_of(int fd) {
    FileFacts facts;
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID, &status) != 0) {
        return facts;
    }
    facts.regular = S_ISREG(status.stx_mode);
    facts.mount_root = (status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    facts.links = status.stx_nlink;
    facts.owner = status.stx_uid;
    facts.group = status.stx_gid;
    facts.mode = status.stx_mode & 07777;
    const ssize_t listed = ::flistxattr(fd, nullptr, 0);
    // A file system without extended attributes has none; any other failure leaves them unknown.
    facts.extended_attributes = listed > 0 || (listed < 0 && errno != ENOTSUP);
    return facts;
}

NewFileFacts new_file_facts(const std::string& path, bool path_is_symbolic_link) {
    NewFileFacts facts{.path_is_symbolic_link = path_is_symbolic_link, .owner = ::geteuid(), .group = ::getegid()};
    const std::string directory = directory_of(path);
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) return facts;
    facts.directory_writable = ::access(directory.c_str(), W_OK | X_OK) == 0;
    if ((status.st_mode & S_ISGID) != 0) facts.group = status.st_gid;
    return facts;
}

// Calls `make(name)` with fresh names ".NAME.XXXXXX" beside `destination` until one is not taken.
// `make` returns false with errno set; only EEXIST asks for another name.
template <typename Make>
std::error_code with_fresh_name(const std::string& destination, Make make) {
    constexpr int kAttempts = 16;
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::filesystem::path target(destination);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return last_error();
        std::string suffix;
        for (const unsigned char byte : random) suffix += kAlphabet[byte % kAlphabet.size()];
        std::string name = (std::filesystem::path(directory_of(destination)) /
                            fmt::format(".{}.{}", target.filename().string(), suffix))
                               .string();
        if (make(name)) return {};
        if (errno != EEXIST) return last_error();
    }
    return std::make_error_code(std::errc::file_exists);
}

// A file made beside the destination to take its place. It stays unnamed (O_TMPFILE) until its
// content is complete, so that a process killed while writing leaves no copy of the text under any
// name; only a file system without unnamed files gets a named one from the start.
class ReplacementFile {
public:
    static std::optional<ReplacementFile> create(const std::string& destination) {
        const int fd = ::open(directory_of(destination).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) return ReplacementFile(fd, {});
        // EISDIR: a kernel older than unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR) return std::nullopt;
        ReplacementFile named(-1, {});
        const std::error_code failure = with_fresh_name(destination, [&named](const std::string& name) {
            named.fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (named.fd_ >= 0) named.name_ = name;
            return named.fd_ >= 0;
        });
        if (failure) return std::nullopt;
        return named;
    }

    ReplacementFile(ReplacementFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), name_(std::exchange(other.name_, {})) {}
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ~ReplacementFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlink(name_.c_str());
    }

    int fd() const noexcept { return fd_; }

    // Names the complete file, if it is unnamed yet, and renames it over `destination`.
    std::error_code take_place_of(const std::string& destination) {
        if (name_.empty()) {
            const std::string descriptor = fmt::format("/proc/self/fd/{}", fd_);
            const std::error_code failure = with_fresh_name(destination, [this, &descriptor](const std::string& name) {
                if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
                name_ = name;
                return true;
            });
            if (failure) return failure;
        }
        // close() can report a write that failed late (e.g. on a network file system).
        if (::close(std::exchange(fd_, -1)) != 0) return last_error();
        if (::rename(name_.c_str(), destination.c_str()) != 0) return last_error();
        name_.clear();
        return {};
    }

private:
    ReplacementFile(int fd, std::string name) noexcept : fd_(fd), name_(std::move(name)) {}

    int fd_ = -1;
    // Empty while the file is unnamed, and again once it has taken the destination's name.
    std::string name_;
};

}  // namespace

WriteStrategy choose_write_strategy(const FileFacts& destination, const NewFileFacts& new_file) {
    // The set-ID and sticky bits are left out: a new file does not reliably take them over.
    const bool indistinguishable = destination.regular && !destination.mount_root && destination.links == 1 &&
                                   !new_file.path_is_symbolic_link && new_file.directory_writable &&
                                   destination.owner == new_file.owner && destination.group == new_file.group &&
                                   (destination.mode & 07000) == 0 && !destination.extended_attributes;
    return indistinguishable ? WriteStrategy::Replace : WriteStrategy::InPlace;
}

Result<OutputFile> OutputFile::prepare(std::string path) {
    struct stat link_status {};
    const bool listed = ::lstat(path.c_str(), &link_status) == 0;
    if (!listed && errno == ENOENT) {
        // O_EXCL: the file made here is ours to remove again, never one that appeared meanwhile.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return create_failed(path, last_error());
        return OutputFile(std::move(path), fd, WriteStrategy::InPlace, /*created=*/true, {});
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return create_failed(path, last_error());
    const FileFacts facts = facts_of(fd);
    // A path that could not be examined may be a link: it is written in place.
    const WriteStrategy strategy =
        choose_write_strategy(facts, new_file_facts(path, !listed || S_ISLNK(link_status.st_mode)));
    return OutputFile(std::move(path), fd, strategy, /*created=*/false, facts);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      strategy_(other.strategy_),
      created_(std::exchange(other.created_, false)),
      written_(other.written_),
      destination_(other.destination_) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !written_) ::unlink(path_.c_str());
}

Result<void> OutputFile::write(std::string_view text) {
    const Replacement replacement = strategy_ == WriteStrategy::Replace ? replace(text) : Replacement::Abandoned;
    Result<void> written;
    if (replacement == Replacement::TooLarge) {
        written = write_failed(std::make_error_code(std::errc::file_too_large));
    } else if (replacement == Replacement::Abandoned) {
        written = write_in_place(text);
    }
    written_ = written.has_value();
    return written;
}

Result<void> OutputFile::write_in_place(std::string_view text) {
    const int fd = std::exchange(fd_, -1);
    struct stat status {};
    // Only now, with the note opened, is the old content given up. Devices and pipes have none.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::ftruncate(fd, 0) != 0) {
        const std::error_code failure = last_error();
        ::close(fd);
        return write_failed(failure);
    }
    std::error_code failure = io::write_all(fd, text);
    // close() can report a write that failed late (e.g. on a network file system).
    if (::close(fd) != 0 && !failure) failure = last_error();
    if (failure) return write_failed(failure);
    return {};
}

OutputFile::Replacement OutputFile::replace(std::string_view text) {
    auto file = ReplacementFile::create(path_);
    if (!file) return Replacement::Abandoned;
    // The directory may give a new file another group or inherited attributes after all (a mount
    // option, a default ACL): then it would not be the same file, and the old one is written instead.
    const FileFacts made = facts_of(file->fd());
    if (made.owner != destination_.owner || made.group != destination_.group || made.extended_attributes) {
        return Replacement::Abandoned;
    }
    if (::fchmod(file->fd(), destination_.mode) != 0) return Replacement::Abandoned;
    if (const std::error_code failure = io::write_all(file->fd(), text)) {
        return failure == std::errc::file_too_large ? Replacement::TooLarge : Replacement::Abandoned;
    }
    return file->take_place_of(path_) ? Replacement::Abandoned : Replacement::Done;
}

}  // namespace quillbox
