#pragma once

// Every bound the HTTP layer puts on its clients, with the defaults a service on the open internet
// starts with. Each has a command-line option; tests shorten the deadlines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillbox::server {

using Seconds = std::chrono::duration<double>;

// Roomy enough for a 64 MiB note: its sealed content grows by a third in base64.
inline constexpr std::size_t default_max_body_bytes = std::size_t{128} << 20;

// Requests per minute and address for one kind of request; also the burst an idle address may send.
struct RateLimit {
    double per_minute = 0;
};

struct HttpLimits {
    // Request line plus header fields; chunk extensions and trailers count against it as well.
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_body_bytes = default_max_body_bytes;
    // For the whole head, from its first byte; not restarted by each byte that arrives.
    Seconds head_timeout{10};
    // A body (and an answer) gets this long plus its size over the floor rate.
    Seconds transfer_timeout{10};
    std::size_t min_transfer_rate = 64 * 1024;
    // A kept-alive connection waits this long for the next request's first byte.
    Seconds idle_timeout{30};
    // After SIGTERM, requests in progress get this long to finish.
    Seconds shutdown_timeout{5};

    std::size_t max_connections = 10'000;
    // IPv6 peers count by their /64; trusted proxies are exempt.
    std::size_t max_connections_per_address = 64;
    // Request and response bodies held at once by all connections; beyond it new bodies get 503.
    std::size_t max_body_bytes_in_flight = std::size_t{512} << 20;

    RateLimit create_rate{60};
    RateLimit report_rate{10};
    RateLimit contact_rate{5};
    // Answers 404 and 410 to note lookups: a looser limit that slows down guessing of note IDs.
    RateLimit miss_rate{120};
    // Addresses remembered by the rate limits; the least recently seen are forgotten beyond it.
    std::size_t rate_table_size = 100'000;

    // Peers whose X-Forwarded-For is believed: addresses or CIDR blocks, e.g. "10.0.0.0/8", "::1".
    std::vector<std::string> trusted_proxies;

    // Threads that serve sockets, and threads that run database work (which blocks). Each database
    // thread waits for one write's commit at a time, so their number bounds the writes that can share
    // a commit, but for creates and the views of small notes, which the store's writer answers without
    // one; each may also hold one note being answered outside the in-flight budget. 16 lets group
    // commit carry its weight under load while keeping that memory to 16 notes.
    unsigned io_threads = 2;
    unsigned database_threads = 16;
};

// The time a transfer of `bytes` may take under `limits`.
inline Seconds transfer_deadline(const HttpLimits& limits, std::uint64_t bytes) {
    return limits.transfer_timeout + Seconds(static_cast<double>(bytes) / static_cast<double>(limits.min_transfer_rate));
}

}  // namespace quillbox::server
