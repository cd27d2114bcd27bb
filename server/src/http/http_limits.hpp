#pragma once

// Every bound the HTTP layer puts on its clients, with the defaults a service on the open internet
// starts with. Each has a command-line option; tests shorten the deadlines.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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
    // A body (and an answer) must keep moving at the floor rate, and may fall behind it by at most
    // this long (see TransferPace).
    Seconds transfer_timeout{10};
    std::size_t min_transfer_rate = 64 * 1024;
    // A kept-alive connection waits this long for the next request's first byte.
    Seconds idle_timeout{30};
    // After SIGTERM, requests in progress get this long to finish.
    Seconds shutdown_timeout{5};

    std::size_t max_connections = 10'000;
    // IPv6 peers count by their /64; trusted proxies are exempt.
    std::size_t max_connections_per_address = 64;
    // Request and response bodies held at once by all connections, and by the connections of one
    // client address (after a trusted proxy's X-Forwarded-For; IPv6 by its /64); beyond either,
    // requests get 503. The share is by default half the whole, and never less than the most one
    // request holds. The service's peak memory stays within the whole plus a fixed base of about
    // 32 MiB (SQLite's caches, the embedded pages) and up to `max_head_bytes` per open connection.
    std::size_t max_body_bytes_in_flight = std::size_t{512} << 20;
    std::optional<std::size_t> max_body_bytes_in_flight_per_address;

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
    // one. 16 lets group commit carry its weight under load.
    unsigned io_threads = 2;
    unsigned database_threads = 16;
    // Whether each request's log line names its client (as the rate limits see it): personal data,
    // so off unless the operator asks.
    bool log_client_address = false;
    // When the service serves TLS itself: the max-age of the Strict-Transport-Security field on every
    // answer, in seconds (a year by default); 0 sends none.
    std::int64_t hsts_max_age = 31'536'000;
};

// Keeps a body or an answer moving at the floor rate, judged on the bytes that actually move rather
// than on the size announced: a transfer starts with `transfer_timeout` of credit, each byte moved
// earns 1 / `min_transfer_rate` seconds more, up to `transfer_timeout` ahead of now, and the transfer
// is cut once the credit runs out. So a client may stall for at most `transfer_timeout` after its
// last bytes, whatever it announced, and one moving at a fraction f of the rate is cut after about
// `transfer_timeout` / (1 - f).
class TransferPace {
public:
    using Clock = std::chrono::steady_clock;

    TransferPace(const HttpLimits& limits, Clock::time_point start)
        : window_(std::chrono::duration_cast<Clock::duration>(limits.transfer_timeout)),
          per_byte_(1.0 / static_cast<double>(limits.min_transfer_rate)),
          deadline_(start + window_) {}

    // Counts `bytes` moved at `now`.
    void moved(std::uint64_t bytes, Clock::time_point now) {
        const auto earned = std::chrono::duration_cast<Clock::duration>(Seconds(static_cast<double>(bytes) * per_byte_));
        deadline_ = std::min(deadline_ + earned, now + window_);
    }
    // When the transfer is cut unless more bytes move before.
    Clock::time_point deadline() const { return deadline_; }

private:
    Clock::duration window_;
    double per_byte_;
    Clock::time_point deadline_;
};

}  // namespace quillbox::server
