#pragma once

// The standard process_* figures every Prometheus client library exports, read from /proc at scrape
// time, so that the dashboards and alerts written for them work on this service unchanged.

#include <cstdint>
#include <optional>

namespace quillbox::server {

struct ProcessFigures {
    // User and system time together.
    double cpu_seconds = 0;
    std::int64_t resident_memory_bytes = 0;
    std::int64_t open_fds = 0;
    std::int64_t max_fds = 0;
    // Since the Unix epoch.
    double start_time_seconds = 0;
};

// None when /proc cannot be read (a sandbox without it): the scrape then leaves the figures out.
std::optional<ProcessFigures> read_process_figures();

}  // namespace quillbox::server
