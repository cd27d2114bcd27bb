// What the metrics add to every request, beside what every request already pays for its log line:
// counting one request (status counter, latency bucket, latency sum: relaxed atomic additions), also
// with two threads counting on the same route at once as the I/O threads do; and, for the scrape,
// rendering the whole exposition with every route counted.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "log.hpp"
#include "metrics.hpp"
#include "request_log.hpp"

namespace {

using namespace quillbox::server;

ServiceMetrics& shared_metrics() {
    static ServiceMetrics metrics;
    return metrics;
}

void BM_CountRequest(benchmark::State& state) {
    ServiceMetrics& metrics = shared_metrics();
    const auto took = std::chrono::microseconds(700);
    for (auto _ : state) metrics.count_request("/api/v1/notes/{id}", 200, took);
}
BENCHMARK(BM_CountRequest)->Threads(1)->Threads(2);

// A request's line, made and formatted as the standard-error sink does, without the write: text (0)
// or JSON (1).
void BM_LogLine(benchmark::State& state) {
    const auto format = state.range(0) == 0 ? LogFormat::Text : LogFormat::Json;
    std::string line;
    const LogSink sink([&](const LogEvent& event) { line = format_log_line(event, format, std::chrono::system_clock::now()); });
    const RequestRecord record{"GET", "/api/v1/notes/{id}", 200, std::chrono::microseconds(700), 512, {}, std::nullopt};
    for (auto _ : state) {
        log_request(sink, record);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

void BM_Exposition(benchmark::State& state) {
    ServiceMetrics metrics;
    for (const auto route : route_templates) {
        for (const int status : {200, 201, 404, 410, 429, 500}) metrics.count_request(route, status, std::chrono::milliseconds(3));
    }
    // The process figures are read from /proc by every scrape, and counted here.
    for (auto _ : state) benchmark::DoNotOptimize(metrics.exposition({10, 4096, true, PoolFigures{4, 1, 20, 0.5}}));
}
BENCHMARK(BM_Exposition);

}  // namespace
