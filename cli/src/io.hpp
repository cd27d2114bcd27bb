#pragma once

// Whole-buffer reads and writes on file descriptors, continuing after partial writes and retrying interrupted
// ones. A write that accepts nothing counts as a failure, so a full device cannot loop forever.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quillbox::io {

// Writes every byte of `data` to `fd`; returns the error of the first write that failed.
std::error_code write_all(int fd, std::string_view data) noexcept;

// Reads `fd` to its end, retrying interrupted reads.
std::expected<std::string, std::error_code> read_all(int fd);

}  // namespace quillbox::io
