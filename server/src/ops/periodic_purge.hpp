#pragma once

// Retires expired notes at a fixed interval on a thread of its own, so that an expired note does not
// linger in the database until somebody asks for it; and forgets reports and contact messages past
// their retention, since reports may hold note passwords.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "log.hpp"
#include "note_api.hpp"

namespace quillbox::server {

inline constexpr std::chrono::seconds default_purge_interval{60};
inline constexpr std::int64_t default_report_retention_days = 90;

// Receives what the store holds, counted on the sweeping thread.
using FiguresSink = std::function<void(const StoredFigures&)>;
// Receives the time of each sweep that finished without a failure.
using PurgedSink = std::function<void(std::chrono::system_clock::time_point)>;

class PeriodicPurge {
public:
    // Sweeps first after one interval, then after every further one. With `figures`, also counts what
    // the store holds at the start and after every sweep, so that no one else needs to ask the
    // database. Destruction stops the thread, waiting for a sweep in progress.
    PeriodicPurge(NoteApi& api, std::chrono::milliseconds interval, LogSink log,
                  std::int64_t report_retention_days = default_report_retention_days, FiguresSink figures = {},
                  PurgedSink purged = {});
    PeriodicPurge(const PeriodicPurge&) = delete;
    PeriodicPurge& operator=(const PeriodicPurge&) = delete;

    // Asks the thread to stop and waits for it until `deadline`. False when a sweep still waits for a
    // database that does not answer: the thread then still uses the API and the store, so the caller
    // must end the process without destroying either.
    bool stop_by(std::chrono::steady_clock::time_point deadline);

private:
    void run(const std::stop_token& stop);
    void sweep();
    void count();

    NoteApi& api_;
    std::chrono::milliseconds interval_;
    LogSink log_;
    FiguresSink figures_;
    PurgedSink purged_;
    std::int64_t report_retention_days_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // Apart from `mutex_`, which a sweep holds while it waits for the database.
    std::mutex finished_mutex_;
    std::condition_variable finished_changed_;
    bool finished_ = false;
    // Last, so that it starts after and stops before everything it uses.
    std::jthread thread_;
};

}  // namespace quillbox::server
