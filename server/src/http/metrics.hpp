#pragma once

// The service's figures for a Prometheus scrape (text exposition format 0.0.4): requests by route
// template and status, their latency, requests refused by each limit, the database's failures and the
// last purge, the build, and gauges read at scrape time (the standard process_* figures among them).
// Counting is a few relaxed atomic additions, cheap enough for every request; rendering the text is
// left to the scrape.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "note_api.hpp"
#include "rate_limiter.hpp"
#include "reply.hpp"

namespace quillbox::server {

// The limits whose refusals are counted, each a value of the `limit` label.
enum class Refusal : std::size_t {
    HeadTooLarge,
    HeadTimeout,
    BodyTooLarge,
    TransferTimeout,
    ConnectionCap,
    AddressConnectionCap,
    InFlightBudget,
    CreateRate,
    ReportRate,
    ContactRate,
    MissRate,
    StorageQuota,
};
inline constexpr std::size_t refusal_kinds = static_cast<std::size_t>(Refusal::StorageQuota) + 1;

Refusal rate_refusal(RateKind kind);

// How an exchange's answer says the database failed it, each a value of the `kind` label.
enum class DatabaseError : std::size_t {
    // It could not serve for now (unreachable, timed out, its file gone): a 503.
    Unavailable,
    // It answered with an error: a 500 whose fault the store reported.
    Failed,
};
inline constexpr std::size_t database_error_kinds = static_cast<std::size_t>(DatabaseError::Failed) + 1;

// The database error an answer reports, if any.
std::optional<DatabaseError> database_error_of(const Reply& reply);

// The HTTP layer's own figures, read when the scrape comes.
struct Gauges {
    std::size_t open_connections = 0;
    std::size_t body_bytes_held = 0;
    // Whether the readiness check passed just before; none when it was not asked.
    std::optional<bool> database_up;
    // The store's connection pool, for a store that has one.
    std::optional<PoolFigures> pool;
};

// Upper bounds of the latency buckets, in seconds; one more bucket, +Inf, takes the rest.
inline constexpr std::array<double, 14> latency_bucket_bounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// The route templates requests are counted under: the labels route_request gives, and "unmatched".
inline constexpr std::array<std::string_view, 9> route_templates{
    "/api/v1/notes", "/api/v1/notes/{id}", "/api/v1/notes/{id}/status", "/api/v1/reports", "/api/v1/contact",
    "/healthz",      "/readyz",            "page",                      "unmatched"};

// A label value as the text format writes it between double quotes.
std::string escape_label_value(std::string_view value);

// Thread-safe and lock-free.
class ServiceMetrics {
public:
    // `route` is a route label from route_request; any other (such as "-", no route) counts as "unmatched".
    void count_request(std::string_view route, int status, std::chrono::steady_clock::duration took);
    void count_refusal(Refusal refusal);
    void set_stored(std::int64_t notes, std::int64_t bytes);
    // Counts the database error `reply` reports, if any.
    void count_database_error(const Reply& reply);
    // When the last purge swept without a failure.
    void set_last_purge(std::chrono::system_clock::time_point at);
    // The version quillbox_build_info shows; set before the server runs, read by every scrape after.
    void set_version(std::string version);

    // The whole exposition; `gauges` come from the HTTP layer, the stored figures from set_stored.
    std::string exposition(Gauges gauges) const;

private:
    // The exposition's parts, in its order; each appends its families to `text`.
    void add_request_figures(std::string& text) const;
    void add_latency_figures(std::string& text) const;
    void add_refusals_and_gauges(std::string& text, const Gauges& gauges) const;
    void add_database_figures(std::string& text, const Gauges& gauges) const;
    void add_build_info(std::string& text) const;

    // Statuses 100 to 599.
    static constexpr int kFirstStatus = 100;
    static constexpr std::size_t kStatuses = 500;

    struct RouteFigures {
        std::array<std::atomic<std::uint64_t>, kStatuses> by_status{};
        // Not cumulative: each request counts in the first bucket that holds it; the last is +Inf.
        std::array<std::atomic<std::uint64_t>, latency_bucket_bounds.size() + 1> latency{};
        std::atomic<std::uint64_t> latency_nanoseconds{0};
    };

    std::array<RouteFigures, route_templates.size()> routes_{};
    std::array<std::atomic<std::uint64_t>, refusal_kinds> refusals_{};
    // -1 until first counted.
    std::atomic<std::int64_t> stored_notes_{-1};
    std::atomic<std::int64_t> stored_bytes_{-1};
    std::array<std::atomic<std::uint64_t>, database_error_kinds> database_errors_{};
    // Milliseconds since the epoch; -1 until the first purge.
    std::atomic<std::int64_t> last_purge_milliseconds_{-1};
    std::string version_ = "unknown";
};

}  // namespace quillbox::server
