// Creates and view claims per second through NoteApi, many threads at once, on a real database file,
// with the group-commit writer against one commit per request (the same store with batches of one):
// the floor that a service committing each request alone cannot pass, measured in the same run.
//
// Usage: quillbox_storage_bench [SECONDS_PER_RUN] [ROUNDS] [DIRECTORY]
// Each round runs both settings one after the other, so that each ratio compares runs under the same
// state of a shared disk; the figures are medians over the rounds, the ratio min / median / max. The
// directory (default: the system's temporary directory) should be on the disk the service would use:
// a commit's cost is its sync.

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base64.hpp"
#include "crypto.hpp"
#include "note_api.hpp"
#include "sqlite_note_store.hpp"

namespace {

using namespace quillbox;
using namespace quillbox::server;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kGroupBatch = 64;
constexpr int kViewNotes = 2'000;

std::string note_body() {
    const auto base64 = [](std::size_t bytes) { return crypto::encode_base64(std::vector<std::uint8_t>(bytes, 0x5A)); };
    return models::write(models::CreateNoteRequest{base64(1'024), base64(16), base64(24), models::ContentType::Plaintext,
                                                   std::nullopt, std::nullopt});
}

struct Figures {
    double per_second = 0;
    double p99_milliseconds = 0;
    std::int64_t failures = 0;
};

class Scratch {
public:
    explicit Scratch(const std::filesystem::path& parent) {
        std::string pattern = (parent / "quillbox-storage-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    std::string database() const { return (path_ / "notes.db").string(); }

private:
    std::filesystem::path path_;
};

std::unique_ptr<NoteStore> open_store(const std::string& path, std::size_t max_batch, std::size_t readers) {
    auto store = open_sqlite_store(SqliteSettings{.path = path, .readers = readers, .max_batch = max_batch});
    if (!store) throw std::runtime_error(describe(store.error()));
    return std::move(*store);
}

// Runs `request` on `threads` threads for `seconds`; each returns the answer's status.
template <typename Request>
Figures measure(int threads, double seconds, Request request) {
    std::atomic<bool> running = true;
    std::atomic<std::int64_t> failures = 0;
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    std::latch start(threads + 1);
    std::vector<std::thread> workers;
    for (int index = 0; index < threads; ++index) {
        workers.emplace_back([&, index] {
            std::mt19937 random(static_cast<unsigned>(index));
            auto& mine = latencies[static_cast<std::size_t>(index)];
            start.arrive_and_wait();
            while (running) {
                const auto began = Clock::now();
                const int status = request(random);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
                if (status < 200 || status > 299) ++failures;
            }
        });
    }
    start.arrive_and_wait();
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    for (auto& worker : workers) worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    std::ranges::sort(all);
    return Figures{static_cast<double>(all.size()) / elapsed,
                   all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)], failures.load()};
}

Figures run_creates(const std::filesystem::path& parent, std::size_t max_batch, int threads, double seconds) {
    Scratch scratch(parent);
    auto store = open_store(scratch.database(), max_batch, 4);
    NoteApi api(*store, system_clock_seconds, crypto::system_random_bytes);
    const std::string body = note_body();
    return measure(threads, seconds, [&](std::mt19937&) { return api.create_note(body).status; });
}

Figures run_views(const std::filesystem::path& parent, std::size_t max_batch, int threads, double seconds) {
    Scratch scratch(parent);
    std::vector<std::string> ids;
    {
        // Filled quickly in large groups, then measured with the setting under test.
        auto filler = open_store(scratch.database(), 1'000, 1);
        NoteApi api(*filler, system_clock_seconds, crypto::system_random_bytes);
        const std::string body = note_body();
        std::mutex mutex;
        std::vector<std::thread> writers;
        for (int writer = 0; writer < 50; ++writer) {
            writers.emplace_back([&] {
                for (int index = 0; index < kViewNotes / 50; ++index) {
                    const Reply reply = api.create_note(body);
                    std::lock_guard lock(mutex);
                    ids.push_back(models::read<models::CreateNoteResponse>(reply.body)->id);
                }
            });
        }
        for (auto& writer : writers) writer.join();
    }
    auto store = open_store(scratch.database(), max_batch, 4);
    NoteApi api(*store, system_clock_seconds, crypto::system_random_bytes);
    std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
    return measure(threads, seconds, [&](std::mt19937& random) { return api.view_note(ids[pick(random)]).status; });
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const std::filesystem::path parent = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
    fmt::print("{:<7} {:>7} | {:>14} {:>9} | {:>14} {:>9} | {:>20}\n", "request", "threads", "one commit/s", "p99 ms",
               "group commit/s", "p99 ms", "ratio min/med/max");
    for (const auto& [name, run] : {std::pair{"create", &run_creates}, std::pair{"view", &run_views}}) {
        for (const int threads : {4, 16, 64}) {
            std::vector<double> alone_rates, alone_p99, grouped_rates, grouped_p99, ratios;
            std::int64_t failures = 0;
            for (int round = 0; round < rounds; ++round) {
                const Figures alone = run(parent, 1, threads, seconds);
                const Figures grouped = run(parent, kGroupBatch, threads, seconds);
                alone_rates.push_back(alone.per_second);
                alone_p99.push_back(alone.p99_milliseconds);
                grouped_rates.push_back(grouped.per_second);
                grouped_p99.push_back(grouped.p99_milliseconds);
                ratios.push_back(grouped.per_second / alone.per_second);
                failures += alone.failures + grouped.failures;
            }
            fmt::print("{:<7} {:>7} | {:>14.0f} {:>9.1f} | {:>14.0f} {:>9.1f} | {:>6.2f} {:>6.2f} {:>6.2f}{}\n", name,
                       threads, median(alone_rates), median(alone_p99), median(grouped_rates), median(grouped_p99),
                       *std::ranges::min_element(ratios), median(ratios), *std::ranges::max_element(ratios),
                       failures > 0 ? fmt::format("  ({} failed requests)", failures) : "");
            std::fflush(stdout);
        }
    }
}
