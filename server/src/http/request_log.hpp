#pragma once

// The log line of one request: what an operator or a log shipper needs to follow the traffic, and
// nothing that identifies a note or its reader (the route template stands in for the path, which may
// carry a note ID; no body, no token), nor the client's address unless the operator asked for it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "client_address.hpp"
#include "log.hpp"

namespace quillbox::server {

struct RequestRecord {
    // As sent; anything but a plain token of capitals is logged as "-".
    std::string_view method;
    // The route template, or "-" for no route.
    std::string_view route = "-";
    int status = 0;
    // None when the request never got as far as being timed.
    std::optional<std::chrono::steady_clock::duration> duration;
    // Of the answer's body, as written.
    std::size_t bytes = 0;
    // What went wrong inside, for a 500 or a 503 of the database; empty otherwise.
    std::string_view fault;
    // Only when the operator logs client addresses (it is personal data).
    std::optional<IpAddress> client;
};

void log_request(const LogSink& log, const RequestRecord& record);

}  // namespace quillbox::server
