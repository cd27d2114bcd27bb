#pragma once

#include <string_view>

namespace quillbox {

// The root certificates that HTTPS servers are verified against: one PEM bundle built into the
// program when it is linked, so that no file or system store is read at run time. Release builds
// carry Debian's CA bundle; test builds add one test root to it.
std::string_view trusted_roots() noexcept;

}  // namespace quillbox
