#pragma once

// The service's HTTP face: routes, the answers for unknown routes, wrong methods and oversized
// bodies, and one log line per request.

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "note_api.hpp"

namespace quillbox::server {

// Roomy enough for a 64 MiB note: its sealed content grows by a third in base64.
inline constexpr std::size_t default_max_body_bytes = std::size_t{128} << 20;

// Receives one complete line (without line break) for the operator; called from worker threads.
using LogSink = std::function<void(std::string_view line)>;

// Writes each line to standard error, whole.
LogSink standard_error_log();

struct HttpSettings {
    std::size_t max_body_bytes = default_max_body_bytes;
    LogSink log;
};

// Registers the routes and handlers on `server`. The log lines carry time, method, route pattern,
// status and duration: never a path's note ID, a body or a token.
void install_service(httplib::Server& server, NoteApi& api, const HttpSettings& settings);

}  // namespace quillbox::server
