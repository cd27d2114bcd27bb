#pragma once

// The view command's output file, in two steps: `prepare` before anything is fetched proves that
// the destination can be written, so that a note is never spent on an output that fails; `write`
// after the note opened puts the text there. Where the destination is a regular file that can be
// replaced safely, the text is written beside it and renamed over it, so a failed write never
// destroys what the file held; otherwise it is written in place.

#include <string>
#include <string_view>

#include "error.hpp"

namespace quillbox {

class OutputFile {
public:
    // Opens an existing destination for writing without truncating it, or creates a missing one.
    // Fails with "Failed to create output file: {path}" and the system's reason.
    static Result<OutputFile> prepare(std::string path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // A file that `prepare` created is removed again unless `write` succeeded.
    ~OutputFile();

    // Replaces the content with `text`. Fails with "Failed to write to output file" and the reason.
    Result<void> write(std::string_view text);

    const std::string& path() const noexcept { return path_; }

private:
    enum class Strategy { Replace, InPlace };

    OutputFile(std::string path, int fd, Strategy strategy, bool created, unsigned mode) noexcept
        : path_(std::move(path)), fd_(fd), strategy_(strategy), created_(created), mode_(mode) {}

    Result<void> replace(std::string_view text);
    Result<void> write_in_place(std::string_view text);

    std::string path_;
    int fd_ = -1;
    Strategy strategy_ = Strategy::InPlace;
    // `prepare` made the file, so a failed command leaves nothing behind.
    bool created_ = false;
    bool written_ = false;
    // The permission bits a replacement file takes over.
    unsigned mode_ = 0;
};

}  // namespace quillbox
