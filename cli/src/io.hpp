#pragma once

// Whole-buffer writes to file descriptors, continuing after partial writes and retrying interrupted
// ones. A write that accepts nothing counts as a failure, so a full device cannot loop forever.

#include <string_view>
#include <system_error>

namespace quillbox::io {

// Writes every byte of `data` to `fd`; returns the error of the first write that failed.
std::error_code write_all(int fd, std::string_view data) noexcept;

}  // namespace quillbox::io
