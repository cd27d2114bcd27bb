/*
 * Runs the purge loop on a jthread that the constructor starts: one count, then, at each interval,
 * a sweep followed by a count, all while holding mutex_. A stop request wakes the interval wait
 * early. On the way out the thread sets finished_, so stop_by can bound how long it waits.
 */
#include "periodic_purge.hpp"

#include <fmt/format.h>

namespace quillbox::server {

PeriodicPurge::PeriodicPurge(NoteApi& api, std::chrono::milliseconds interval, LogSink log,
                             std::int64_t report_retention_days, FiguresSink figures, PurgedSink purged)
    : api_(api),
      interval_(interval),
      log_(std::move(log)),
      figures_(std::move(figures)),
      purged_(std::move(purged)),
      report_retention_days_(report_retention_days),
      thread_([this](std::stop_token stop) {
          run(stop);
          // Set under finished_mutex_, so stop_by's predicate cannot miss the change between its
          // check and its wait.
          std::lock_guard lock(finished_mutex_);
          finished_ = true;
          finished_changed_.notify_all();
      }) {}

bool PeriodicPurge::stop_by(std::chrono::steady_clock::time_point deadline) {
    thread_.request_stop();
    std::unique_lock lock(finished_mutex_);
    // Yields the predicate's last result, so false at the deadline means run has not yet returned.
    return finished_changed_.wait_until(lock, deadline, [this] { return finished_; });
}

void PeriodicPurge::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    count();
    while (true) {
        // Wakes early only when the owner requests the stop.
        wake_.wait_for(lock, stop, interval_, [] { return false; });
        // The wait yields false both on timeout and on a stop, so only the token tells them apart.
        if (stop.stop_requested()) return;
        sweep();
        count();
    }
}

void PeriodicPurge::sweep() {
    auto retired = api_.purge_expired();
    if (!retired) {
        log_.error("purge", fmt::format("failed to retire expired notes: {}", describe(retired.error())));
    } else if (*retired > 0) {
        log_.info("purge", fmt::format("retired {} expired notes", *retired));
    }
    auto forgotten = api_.purge_old_messages(report_retention_days_);
    if (!forgotten) {
        log_.error("purge", fmt::format("failed to forget old reports and contact messages: {}", describe(forgotten.error())));
    } else if (*forgotten > 0) {
        log_.info("purge", fmt::format("forgot {} reports and contact messages past their retention", *forgotten));
    }
    // Both steps run even when the first fails, but the time is reported only when both succeeded.
    if (retired && forgotten && purged_) purged_(std::chrono::system_clock::now());
}

void PeriodicPurge::count() {
    // Without a sink the store is not queried at all.
    if (!figures_) return;
    auto figures = api_.stored_figures();
    if (!figures) {
        log_.error("purge", fmt::format("failed to count the stored notes: {}", describe(figures.error())));
        return;
    }
    figures_(*figures);
}

}  // namespace quillbox::server
