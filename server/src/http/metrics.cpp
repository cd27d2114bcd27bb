/*
 * Keeps the service's counters as relaxed atomics, bumped from the threads that handle requests,
 * and renders them on each scrape in the Prometheus text exposition format. count_request files
 * each answered request under its route template, its status and a latency bucket; the count_ and
 * set_ methods record refusals, database errors, stored totals and the last purge. exposition
 * builds one string by appending the families in a fixed order, taking the figures held elsewhere
 * (connections, bytes held, database health, pool) from the Gauges it is given. The stored totals
 * and the purge time are left out of the text while their values are negative.
 */
#include "metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "process_figures.hpp"

namespace quillbox::server {
namespace {

// The counters are independent of one another, so relaxed ordering suffices; a scrape may see them
// momentarily out of step.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The `limit` label of each Refusal, in its order.
constexpr std::array<std::string_view, refusal_kinds> kRefusalNames{
    "head_too_large", "head_timeout",     "body_too_large", "transfer_timeout", "connections",  "connections_per_address",
    "in_flight_bytes", "create_rate",     "report_rate",    "contact_rate",     "miss_rate",    "storage_quota"};

// A label not in route_templates, such as "-" or "page", is filed under the last template, which
// therefore collects everything without a route of its own.
std::size_t route_index(std::string_view route) {
    const auto found = std::ranges::find(route_templates, route);
    return found == route_templates.end() ? route_templates.size() - 1 : static_cast<std::size_t>(found - route_templates.begin());
}

// Each family's HELP and TYPE lines are written once, ahead of its samples.
void add_family(std::string& text, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A family of one sample without labels; `value` an integer or a double.
template <class Value>
void add_single(std::string& text, std::string_view name, std::string_view type, std::string_view help, Value value) {
    add_family(text, name, type, help);
    fmt::format_to(std::back_inserter(text), "{} {}\n", name, value);
}

void add_gauge(std::string& text, std::string_view name, std::string_view help, std::int64_t value) {
    add_single(text, name, "gauge", help, value);
}

// The `kind` label of each DatabaseError, in its order.
constexpr std::array<std::string_view, database_error_kinds> kDatabaseErrorNames{"unavailable", "failed"};

// When the process figures cannot be read, all five process families are left out rather than
// shown as zero.
void add_process_figures(std::string& text) {
    const auto process = read_process_figures();
    if (!process) return;
    add_single(text, "process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.", process->cpu_seconds);
    add_gauge(text, "process_resident_memory_bytes", "Resident memory size, in bytes.", process->resident_memory_bytes);
    add_gauge(text, "process_open_fds", "Open file descriptors.", process->open_fds);
    add_gauge(text, "process_max_fds", "Most file descriptors the process may open.", process->max_fds);
    add_single(text, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch, in seconds.",
               process->start_time_seconds);
}

}  // namespace

Refusal rate_refusal(RateKind kind) {
    switch (kind) {
        case RateKind::Create: return Refusal::CreateRate;
        case RateKind::Report: return Refusal::ReportRate;
        case RateKind::Contact: return Refusal::ContactRate;
        case RateKind::Miss: return Refusal::MissRate;
    }
    // Reached only for a value outside the enumerators, which is counted as a miss-rate refusal.
    return Refusal::MissRate;
}

std::optional<DatabaseError> database_error_of(const Reply& reply) {
    switch (reply.database_fault) {
        case DatabaseFault::none: return std::nullopt;
        case DatabaseFault::unavailable: return DatabaseError::Unavailable;
        case DatabaseFault::failed: return DatabaseError::Failed;
    }
    return std::nullopt;
}

// Escapes the three characters the exposition format requires escaping in a label value: a"b\c is
// written as a\"b\\c, and a newline as \n.
std::string escape_label_value(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char character : value) {
        if (character == '\\') {
            escaped += "\\\\";
        } else if (character == '"') {
            escaped += "\\\"";
        } else if (character == '\n') {
            escaped += "\\n";
        } else {
            escaped += character;
        }
    }
    return escaped;
}

void ServiceMetrics::count_request(std::string_view route, int status, std::chrono::steady_clock::duration took) {
    RouteFigures& figures = routes_[route_index(route)];
    // A status outside kFirstStatus up to kFirstStatus + kStatuses - 1 is not counted by status,
    // yet still enters the latency histogram, so the histogram's count can exceed the sum of the
    // status counts.
    if (status >= kFirstStatus && status < kFirstStatus + static_cast<int>(kStatuses)) {
        figures.by_status[static_cast<std::size_t>(status - kFirstStatus)].fetch_add(1, kRelaxed);
    }
    const double seconds = std::chrono::duration<double>(took).count();
    // lower_bound picks the first bound not below the duration, matching the inclusive "le" of a
    // histogram; e.g. with bounds 0.1 and 0.5, 0.1 s lands in slot 0 and 0.7 s in slot 2, the
    // extra slot past every bound.
    const auto bucket = std::ranges::lower_bound(latency_bucket_bounds, seconds) - latency_bucket_bounds.begin();
    figures.latency[static_cast<std::size_t>(bucket)].fetch_add(1, kRelaxed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    // A negative duration adds zero rather than wrapping the unsigned sum.
    figures.latency_nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)), kRelaxed);
}

void ServiceMetrics::count_refusal(Refusal refusal) { refusals_[static_cast<std::size_t>(refusal)].fetch_add(1, kRelaxed); }

void ServiceMetrics::set_stored(std::int64_t notes, std::int64_t bytes) {
    stored_notes_.store(notes, kRelaxed);
    stored_bytes_.store(bytes, kRelaxed);
}

void ServiceMetrics::count_database_error(const Reply& reply) {
    if (const auto error = database_error_of(reply)) database_errors_[static_cast<std::size_t>(*error)].fetch_add(1, kRelaxed);
}

// Held as milliseconds since the epoch and written as fractional seconds.
void ServiceMetrics::set_last_purge(std::chrono::system_clock::time_point at) {
    last_purge_milliseconds_.store(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(), kRelaxed);
}

void ServiceMetrics::set_version(std::string version) { version_ = std::move(version); }

void ServiceMetrics::add_request_figures(std::string& text) const {
    auto out = std::back_inserter(text);
    add_family(text, "quillbox_http_requests_total", "counter", "Requests answered, by route template and status.");
    // Only route and status pairs with a count above zero are written, so the family may have no
    // samples at all.
    for (std::size_t route = 0; route < routes_.size(); ++route) {
        const std::string label = escape_label_value(route_templates[route]);
        for (std::size_t status = 0; status < kStatuses; ++status) {
            const std::uint64_t count = routes_[route].by_status[status].load(kRelaxed);
            if (count > 0) {
                fmt::format_to(out, "quillbox_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", label,
                               kFirstStatus + static_cast<int>(status), count);
            }
        }
    }
}

void ServiceMetrics::add_latency_figures(std::string& text) const {
    auto out = std::back_inserter(text);
    add_family(text, "quillbox_http_request_duration_seconds", "histogram",
               "Time from a request's first byte to its answer written, by route template.");
    for (std::size_t route = 0; route < routes_.size(); ++route) {
        const RouteFigures& figures = routes_[route];
        // Read once, so that the buckets, the count and the sum agree with each other as far as they can.
        std::array<std::uint64_t, latency_bucket_bounds.size() + 1> buckets{};
        std::ranges::transform(figures.latency, buckets.begin(), [](const auto& bucket) { return bucket.load(kRelaxed); });
        std::uint64_t cumulative = 0;
        for (const std::uint64_t count : buckets) cumulative += count;
        // A route that has never been answered is left out of the histogram entirely.
        if (cumulative == 0) continue;
        const std::string label = escape_label_value(route_templates[route]);
        cumulative = 0;
        // Buckets are cumulative: each line counts every request at or below its bound.
        for (std::size_t bucket = 0; bucket < latency_bucket_bounds.size(); ++bucket) {
            cumulative += buckets[bucket];
            fmt::format_to(out, "quillbox_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n", label,
                           latency_bucket_bounds[bucket], cumulative);
        }
        // The overflow slot completes the +Inf bucket, whose total doubles as _count, so both come
        // from the same loads; the sum is loaded separately and may already include a request the
        // buckets missed.
        cumulative += buckets.back();
        fmt::format_to(out, "quillbox_http_request_duration_seconds_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n", label, cumulative);
        fmt::format_to(out, "quillbox_http_request_duration_seconds_sum{{route=\"{}\"}} {}\n", label,
                       static_cast<double>(figures.latency_nanoseconds.load(kRelaxed)) / 1e9);
        fmt::format_to(out, "quillbox_http_request_duration_seconds_count{{route=\"{}\"}} {}\n", label, cumulative);
    }
}

void ServiceMetrics::add_refusals_and_gauges(std::string& text, const Gauges& gauges) const {
    auto out = std::back_inserter(text);
    add_family(text, "quillbox_requests_refused_total", "counter", "Requests and connections refused, by the limit that refused them.");
    // Every refusal kind is written, zeros included, with names taken by index from kRefusalNames,
    // so that array must follow the order of Refusal.
    for (std::size_t refusal = 0; refusal < refusal_kinds; ++refusal) {
        fmt::format_to(out, "quillbox_requests_refused_total{{limit=\"{}\"}} {}\n", kRefusalNames[refusal],
                       refusals_[refusal].load(kRelaxed));
    }

    add_gauge(text, "quillbox_open_connections", "Connections open on the public listener.",
              static_cast<std::int64_t>(gauges.open_connections));
    add_gauge(text, "quillbox_body_bytes_held", "Request and answer body bytes held in memory.",
              static_cast<std::int64_t>(gauges.body_bytes_held));
    if (const std::int64_t notes = stored_notes_.load(kRelaxed); notes >= 0) {
        add_gauge(text, "quillbox_stored_notes", "Notes stored, as counted at start and after each expiry sweep.", notes);
    }
    if (const std::int64_t bytes = stored_bytes_.load(kRelaxed); bytes >= 0) {
        add_gauge(text, "quillbox_stored_bytes", "Bytes of notes, reports and contact messages stored, as counted with the notes.", bytes);
    }
}

void ServiceMetrics::add_database_figures(std::string& text, const Gauges& gauges) const {
    auto out = std::back_inserter(text);
    add_family(text, "quillbox_database_errors_total", "counter",
               "Requests the database failed, by kind: unavailable (answered 503) or failed (answered 500).");
    for (std::size_t kind = 0; kind < database_error_kinds; ++kind) {
        fmt::format_to(out, "quillbox_database_errors_total{{kind=\"{}\"}} {}\n", kDatabaseErrorNames[kind],
                       database_errors_[kind].load(kRelaxed));
    }
    // Absent when no readiness check was made for this scrape; a failed check writes 0.
    if (gauges.database_up) {
        add_gauge(text, "quillbox_database_up", "Whether the database passed the readiness check made for this scrape.",
                  *gauges.database_up ? 1 : 0);
    }
    // The four pool families appear only when the caller supplies pool figures.
    if (gauges.pool) {
        add_gauge(text, "quillbox_database_pool_connections", "Database connections the pool holds.",
                  static_cast<std::int64_t>(gauges.pool->connections));
        add_gauge(text, "quillbox_database_pool_in_use", "Database connections lent out to requests now.",
                  static_cast<std::int64_t>(gauges.pool->in_use));
        add_single(text, "quillbox_database_pool_waits_total", "counter", "Requests that found every database connection busy.",
                   gauges.pool->waits);
        add_single(text, "quillbox_database_pool_wait_seconds_total", "counter",
                   "Time requests spent waiting for a free database connection, in seconds.", gauges.pool->wait_seconds);
    }
    if (const std::int64_t purged = last_purge_milliseconds_.load(kRelaxed); purged >= 0) {
        add_single(text, "quillbox_last_purge_timestamp_seconds", "gauge",
                   "When the periodic purge last swept without a failure, in seconds since the Unix epoch.",
                   static_cast<double>(purged) / 1000);
    }
}

void ServiceMetrics::add_build_info(std::string& text) const {
    add_family(text, "quillbox_build_info", "gauge", "The running build; always 1.");
    fmt::format_to(std::back_inserter(text), "quillbox_build_info{{version=\"{}\"}} 1\n", escape_label_value(version_));
}

// Builds the whole text afresh on each call; the families come in this order, and none is written
// twice.
std::string ServiceMetrics::exposition(Gauges gauges) const {
    std::string text;
    add_request_figures(text);
    add_latency_figures(text);
    add_refusals_and_gauges(text, gauges);
    add_database_figures(text, gauges);
    add_build_info(text);
    add_process_figures(text);
    return text;
}

}  // namespace quillbox::server
