// What the metrics add to every request, beside what every request already pays for its log line:
// counting one request (status counter, latency bucket, latency sum: relaxed atomic additions), also
// with two threads counting on the same route at once as the I/O threads do; and, for the scrape,
// rendering the whole exposition with every route counted.

#include <benchmark/benchmark.h>

#include <chrono>

#include "http_service.hpp"
#include "metrics.hpp"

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

void BM_LogLine(benchmark::State& state) {
    const auto took = std::chrono::microseconds(700);
    for (auto _ : state) benchmark::DoNotOptimize(log_line("GET", "/api/v1/notes/{id}", 200, took, ""));
}
BENCHMARK(BM_LogLine);

void BM_Exposition(benchmark::State& state) {
    ServiceMetrics metrics;
    for (const auto route : route_templates) {
        for (const int status : {200, 201, 404, 410, 429, 500}) metrics.count_request(route, status, std::chrono::milliseconds(3));
    }
    for (auto _ : state) benchmark::DoNotOptimize(metrics.exposition({10, 4096}));
}
BENCHMARK(BM_Exposition);

}  // namespace
