#pragma once

// Runs an operation of ours and its baselines one after another inside every benchmark
// iteration, so that each ratio compares figures taken under the same machine state, and
// reports them as counters: each contender's seconds per call and ours divided by each
// baseline. Times are the calling thread's CPU time (user and system, so page faults count);
// a neighbour's load on the shared cores does not. Run with --benchmark_repetitions=N for
// min/median/max of every counter.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillbox::bench {

struct Contender {
    std::string name;
    std::function<void()> run;
};

inline constexpr std::size_t kibibyte = 1024;
inline constexpr std::size_t mebibyte = 1024 * kibibyte;

inline double minimum(const std::vector<double>& values) { return *std::ranges::min_element(values); }
inline double maximum(const std::vector<double>& values) { return *std::ranges::max_element(values); }

inline std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The sizes every data benchmark runs at: a short note, a long one, and the large note of the
// end-to-end figures. Min and max join the default mean, median and spread of repetitions.
inline void at_note_sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(static_cast<std::int64_t>(kibibyte))
        ->Arg(static_cast<std::int64_t>(mebibyte))
        ->Arg(static_cast<std::int64_t>(64 * mebibyte))
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", minimum)
        ->ComputeStatistics("max", maximum);
}

// Calls per timed lap: a clock read costs a system call here, so short calls are batched until
// a lap holds about 256 KiB of work.
inline std::size_t calls_per_lap(std::size_t bytes) {
    return std::max<std::size_t>(1, 256 * kibibyte / std::max<std::size_t>(bytes, 1));
}

// The first contender is ours; every later one is a baseline it is divided by.
inline void run_side_by_side(benchmark::State& state, std::size_t bytes, const std::vector<Contender>& contenders) {
    const std::size_t calls = calls_per_lap(bytes);
    std::vector<std::chrono::nanoseconds> spent(contenders.size());
    for (auto _ : state) {
        for (std::size_t index = 0; index < contenders.size(); ++index) {
            const auto start = thread_cpu_time();
            for (std::size_t call = 0; call < calls; ++call) contenders[index].run();
            spent[index] += thread_cpu_time() - start;
        }
    }
    const double total_calls = static_cast<double>(state.iterations()) * static_cast<double>(calls);
    for (std::size_t index = 0; index < contenders.size(); ++index) {
        state.counters[contenders[index].name + "_s"] = static_cast<double>(spent[index].count()) / 1e9 / total_calls;
        if (index > 0) {
            state.counters[contenders.front().name + "/" + contenders[index].name] =
                static_cast<double>(spent.front().count()) / static_cast<double>(spent[index].count());
        }
    }
}

}  // namespace quillbox::bench
