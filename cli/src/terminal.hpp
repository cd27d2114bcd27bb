#pragma once

// All writing to the standard streams goes through here, so that partial and interrupted writes
// are handled once and a closed or full output is reported instead of ignored.

#include <string>
#include <string_view>

#include "error.hpp"
#include "text.hpp"

namespace quillbox::terminal {

enum class Stream { Output, ErrorOutput };

// Makes sure descriptors 0, 1 and 2 are open before anything else opens a descriptor, so that no
// socket or file takes the place of a closed standard stream. A closed one is filled with
// /dev/null opened the other way round (standard input for writing, the outputs for reading), so
// that using it still fails, as it would have while closed. Returns false if that is impossible.
bool reserve_standard_streams() noexcept;

// Fails with "Failed to write to standard output" if standard output cannot be written at all
// (closed, or open for reading only), so that a command can find out before it does its work.
Result<void> check_output_writable();

// Writes all of `text` to standard output; fails with "Failed to write to standard output".
Result<void> print(std::string_view text);

// Writes all of `text` to standard error. Best effort: there is nowhere left to report a failure.
void print_error(std::string_view text);

using text::LineBreaks;
using text::visible;

// A text that came from outside (the service, a pasted URL), ready for `stream`: made visible
// where the stream is a terminal, which would act on those characters; unchanged elsewhere.
std::string outside_text(std::string_view text, Stream stream, LineBreaks line_breaks = LineBreaks::Shown);

}  // namespace quillbox::terminal
