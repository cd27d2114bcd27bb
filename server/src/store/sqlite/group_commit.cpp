#include "group_commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "wait_for.hpp"

namespace quillbox::server::sqlite {

struct GroupCommitWriter::Job {
    Look look;
    Work work;
    Committed committed;
};

namespace {

// See Committed: a failure to take the outcome must not end the writer thread.
template <class Job>
void answer(Job& job, Result<void> outcome) {
    try {
        job.committed(std::move(outcome));
    } catch (...) {
    }
}

// See Look.
template <class Job>
bool still_needed(Job& job) {
    if (!job.look) return true;
    try {
        return job.look();
    } catch (...) {
        return false;
    }
}

}  // namespace

GroupCommitWriter::GroupCommitWriter(Database& database, std::size_t max_batch, Log log)
    : database_(database), max_batch_(std::max<std::size_t>(max_batch, 1)), log_(std::move(log)),
      thread_([this] { serve(); }) {}

GroupCommitWriter::~GroupCommitWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

Result<void> GroupCommitWriter::run(Work work) {
    return wait_for<Result<void>>([&](auto committed) { submit(std::move(work), std::move(committed)); });
}

void GroupCommitWriter::submit(Work work, Committed committed) { submit(nullptr, std::move(work), std::move(committed)); }

void GroupCommitWriter::submit(Look look, Work work, Committed committed) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        committed(fail("The database writer has stopped"));
        return;
    }
    queue_.push_back(std::make_unique<Job>(std::move(look), std::move(work), std::move(committed)));
    lock.unlock();
    queued_.notify_one();
}

std::size_t GroupCommitWriter::waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void GroupCommitWriter::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing is left to write
        // Everything that arrived while the previous transaction was syncing goes into this one.
        const std::size_t count = std::min(queue_.size(), max_batch_);
        std::deque<std::unique_ptr<Job>> batch(std::make_move_iterator(queue_.begin()),
                                               std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(count)));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
        lock.unlock();
        std::erase_if(batch, [](const std::unique_ptr<Job>& job) { return !still_needed(*job); });
        commit_batch(std::move(batch));
        lock.lock();
    }
}

void GroupCommitWriter::commit_batch(std::deque<std::unique_ptr<Job>> batch) {
    const auto answer_all = [](auto& jobs, const Result<void>& outcome) {
        for (auto& job : jobs) answer(*job, outcome);
    };
    while (!batch.empty()) {
        // A file already known to be gone takes no more writes. Whether it is gone is looked up after
        // each commit, where it decides what is acknowledged, not before each transaction as well.
        if (file_moved_) {
            answer_all(batch, check_file_in_place());
            return;
        }
        if (auto begun = database_.execute("BEGIN IMMEDIATE"); !begun) {
            answer_all(batch, begun);
            return;
        }
        std::vector<std::unique_ptr<Job>> written;
        bool transaction_lost = false;
        while (!batch.empty() && !transaction_lost) {
            std::unique_ptr<Job> job = std::move(batch.front());
            batch.pop_front();
            // A savepoint per write, so that one write's failure undoes that write alone.
            auto done = database_.execute("SAVEPOINT write");
            if (done) done = job->work();
            if (done) done = database_.execute("RELEASE write");
            if (done) {
                written.push_back(std::move(job));
                continue;
            }
            if (database_.in_transaction()) {
                (void)database_.execute("ROLLBACK TO write");
                (void)database_.execute("RELEASE write");
            } else {
                // SQLite rolled back the whole transaction (a full disk, an I/O error): the writes
                // before this one are undone and go into the next transaction.
                transaction_lost = true;
                batch.insert(batch.begin(), std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()));
                written.clear();
            }
            answer(*job, std::move(done));
        }
        if (transaction_lost) continue;
        auto committed = database_.execute("COMMIT");
        if (!committed && database_.in_transaction()) (void)database_.execute("ROLLBACK");
        // Checked again after the commit: a file deleted while it ran took the writes with it.
        if (committed) committed = check_file_in_place();
        answer_all(written, committed);
    }
}

Result<void> GroupCommitWriter::check_file_in_place() {
    if (!file_moved_) {
        auto moved = database_.file_has_moved();
        if (!moved) return propagate(moved);
        if (!*moved) return {};
        // The connection still writes to the file it opened, which nobody will open again: whatever it
        // takes from here on is lost when the process ends. Said once, not with every refused write.
        file_moved_ = true;
        if (log_) {
            log_(fmt::format("The database file {} was deleted or replaced while the service ran: writes are "
                             "refused from now on; restart the service",
                             database_.path()));
        }
    }
    return std::unexpected(Error::unavailable("The database file was deleted or replaced; the service must be restarted"));
}

}  // namespace quillbox::server::sqlite
