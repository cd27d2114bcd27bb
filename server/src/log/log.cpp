#include "log.hpp"

#include <cstdio>
#include <string>

namespace quillbox::server {

LogSink standard_error_log() {
    return [](std::string_view line) {
        // One fwrite per line: standard error is unbuffered, so the line and its break written apart
        // would cost two system calls; and one call holds the stream's lock throughout, so lines of
        // several threads never interleave.
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line).push_back('\n');
        std::fwrite(whole.data(), 1, whole.size(), stderr);
    };
}

}  // namespace quillbox::server
