#pragma once

// The view command's output file, in two steps: `prepare` before anything is fetched proves that
// the destination can be written, so that a note is never spent on an output that fails; `write`
// after the note opened puts the text there. Where replacing the destination changes nothing that
// anybody could notice, the text goes into a new file beside it that is renamed over it, so a failed
// write never destroys what the file held. Wherever the replacement cannot complete, the text is
// written in place after all, through the descriptor `prepare` opened: by then the note may have
// spent its last view, and the plain truncate-and-write must still deliver it.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.hpp"

namespace quillbox {

// What `prepare` saw of an existing destination, through the descriptor it opened.
struct FileFacts {
    bool regular = false;
    // The file is itself mounted (a file bound into a container): nothing can be renamed over it.
    bool mount_root = false;
    // Unknown counts as present: ACLs and security labels are extended attributes.
    bool extended_attributes = true;
    nlink_t links = 0;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};

// What the destination's path and directory mean for a new file made beside it.
struct NewFileFacts {
    bool path_is_symbolic_link = false;
    bool directory_writable = false;
    uid_t owner = 0;
    // The caller's group, or the directory's where the directory hands its group down (set-group-ID).
    gid_t group = 0;
};

enum class WriteStrategy { Replace, InPlace };

// Replaces only where the new file would be indistinguishable from the old one: a regular file with
// one name, not a mount point, with the owner and group the new file gets, plain permission bits
// (which the new file takes over) and no extended attributes. Anything else is written in place.
WriteStrategy choose_write_strategy(const FileFacts& destination, const NewFileFacts& new_file);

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
    // How an attempt at replacing ended. Abandoned leaves the destination as it was, to be written
    // in place; TooLarge ends the command, since the file size limit would cut a write in place just
    // the same and giving up the old content for it would gain nothing.
    enum class Replacement { Done, Abandoned, TooLarge };

    OutputFile(std::string path, int fd, WriteStrategy strategy, bool created, FileFacts destination) noexcept
        : path_(std::move(path)), fd_(fd), strategy_(strategy), created_(created), destination_(destination) {}

    Replacement replace(std::string_view text);
    Result<void> write_in_place(std::string_view text);

    std::string path_;
    // Open from `prepare` until the text is delivered: the way to write in place if replacing fails.
    int fd_ = -1;
    WriteStrategy strategy_ = WriteStrategy::InPlace;
    // `prepare` made the file, so a failed command leaves nothing behind.
    bool created_ = false;
    bool written_ = false;
    // What a replacement file must match, and the permission bits it takes over.
    FileFacts destination_;
};

}  // namespace quillbox
