/*
 * Creates every missing directory on the path above a file, one component at a time from the root
 * down. For "a/b/c.db" it tries "a", then "a/b"; a component that already exists as a directory is
 * passed over.
 */
#include "private_directories.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quillbox::server {

Result<void> create_parent_directories(const std::string& file_path) {
    const std::filesystem::path parent = std::filesystem::path(file_path).parent_path();
    if (parent.empty()) return {};
    std::filesystem::path directory;
    for (const auto& part : parent) {
        directory /= part;
        // mkdir is tried first and the path is only inspected when it reports EEXIST.
        if (::mkdir(directory.c_str(), 0700) == 0) continue;
        int code = errno;
        if (code == EEXIST) {
            struct stat status {};
            if (::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
            // A path that exists but is not a directory, or cannot be stat'ed, is reported as
            // ENOTDIR.
            code = ENOTDIR;
        }
        return fail(fmt::format("Failed to create the directory {}", directory.string()), Error(std::strerror(code)));
    }
    return {};
}

}  // namespace quillbox::server
