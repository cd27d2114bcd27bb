#pragma once

// Where the service's lines for the operator go: every layer logs through this, so that none needs the
// one that owns the standard streams.

#include <functional>
#include <string_view>

namespace quillbox::server {

// Receives one complete line (without line break) for the operator; called from several threads.
using LogSink = std::function<void(std::string_view line)>;

// Writes each line to standard error, whole.
LogSink standard_error_log();

}  // namespace quillbox::server
