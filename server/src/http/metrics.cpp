#include "metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace quillbox::server {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The `limit` label of each Refusal, in its order.
constexpr std::array<std::string_view, refusal_kinds> kRefusalNames{
    "head_too_large", "head_timeout",     "body_too_large", "transfer_timeout", "connections",  "connections_per_address",
    "in_flight_bytes", "create_rate",     "report_rate",    "contact_rate",     "miss_rate",    "storage_quota"};

std::size_t route_index(std::string_view route) {
    const auto found = std::ranges::find(route_templates, route);
    return found == route_templates.end() ? route_templates.size() - 1 : static_cast<std::size_t>(found - route_templates.begin());
}

void add_family(std::string& text, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void add_gauge(std::string& text, std::string_view name, std::string_view help, std::int64_t value) {
    add_family(text, name, "gauge", help);
    fmt::format_to(std::back_inserter(text), "{} {}\n", name, value);
}

}  // namespace

Refusal rate_refusal(RateKind kind) {
    switch (kind) {
        case RateKind::Create: return Refusal::CreateRate;
        case RateKind::Report: return Refusal::ReportRate;
        case RateKind::Contact: return Refusal::ContactRate;
        case RateKind::Miss: return Refusal::MissRate;
    }
    return Refusal::MissRate;
}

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
    if (status >= kFirstStatus && status < kFirstStatus + static_cast<int>(kStatuses)) {
        figures.by_status[static_cast<std::size_t>(status - kFirstStatus)].fetch_add(1, kRelaxed);
    }
    const double seconds = std::chrono::duration<double>(took).count();
    const auto bucket = std::ranges::lower_bound(latency_bucket_bounds, seconds) - latency_bucket_bounds.begin();
    figures.latency[static_cast<std::size_t>(bucket)].fetch_add(1, kRelaxed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    figures.latency_nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)), kRelaxed);
}

void ServiceMetrics::count_refusal(Refusal refusal) { refusals_[static_cast<std::size_t>(refusal)].fetch_add(1, kRelaxed); }

void ServiceMetrics::set_stored(std::int64_t notes, std::int64_t bytes) {
    stored_notes_.store(notes, kRelaxed);
    stored_bytes_.store(bytes, kRelaxed);
}

std::string ServiceMetrics::exposition(Gauges gauges) const {
    std::string text;
    auto out = std::back_inserter(text);

    add_family(text, "quillbox_http_requests_total", "counter", "Requests answered, by route template and status.");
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

    add_family(text, "quillbox_http_request_duration_seconds", "histogram",
               "Time from a request's first byte to its answer written, by route template.");
    for (std::size_t route = 0; route < routes_.size(); ++route) {
        const RouteFigures& figures = routes_[route];
        // Read once, so that the buckets, the count and the sum agree with each other as far as they can.
        std::array<std::uint64_t, latency_bucket_bounds.size() + 1> buckets{};
        std::ranges::transform(figures.latency, buckets.begin(), [](const auto& bucket) { return bucket.load(kRelaxed); });
        std::uint64_t cumulative = 0;
        for (const std::uint64_t count : buckets) cumulative += count;
        if (cumulative == 0) continue;
        const std::string label = escape_label_value(route_templates[route]);
        cumulative = 0;
        for (std::size_t bucket = 0; bucket < latency_bucket_bounds.size(); ++bucket) {
            cumulative += buckets[bucket];
            fmt::format_to(out, "quillbox_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n", label,
                           latency_bucket_bounds[bucket], cumulative);
        }
        cumulative += buckets.back();
        fmt::format_to(out, "quillbox_http_request_duration_seconds_bucket{{route=\"{}\",le=\"+Inf\"}} {}\n", label, cumulative);
        fmt::format_to(out, "quillbox_http_request_duration_seconds_sum{{route=\"{}\"}} {}\n", label,
                       static_cast<double>(figures.latency_nanoseconds.load(kRelaxed)) / 1e9);
        fmt::format_to(out, "quillbox_http_request_duration_seconds_count{{route=\"{}\"}} {}\n", label, cumulative);
    }

    add_family(text, "quillbox_requests_refused_total", "counter", "Requests and connections refused, by the limit that refused them.");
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
    return text;
}

}  // namespace quillbox::server
