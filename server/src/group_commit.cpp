/*
 * Serializes database writes onto one thread that commits them in batches. run() queues the
 * address of a job that lives on the caller's stack and blocks on its future. serve() takes up to
 * max_batch_ queued jobs per transaction, and commit_batch() runs each job inside its own
 * savepoint. Each job's promise is set once, with either its own failure or the outcome of the
 * batch's COMMIT.
 */
#include "group_commit.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>
#include <vector>

namespace quillbox::server::sqlite {

struct GroupCommitWriter::Job {
    Work work;
    std::promise<Result<void>> outcome;
};

// A max_batch of 0 is raised to 1, so serve always takes at least one job per transaction.
GroupCommitWriter::GroupCommitWriter(Database& database, std::size_t max_batch)
    : database_(database), max_batch_(std::max<std::size_t>(max_batch, 1)),
      thread_([this](std::stop_token stop) { serve(stop); }) {}

GroupCommitWriter::~GroupCommitWriter() {
    // Stop is requested before joining; serve still commits any jobs already queued, because it
    // returns only once the queue is empty.
    thread_.request_stop();
    thread_.join();
}

Result<void> GroupCommitWriter::run(Work work) {
    // queue_ holds only this job's address, which stays valid because this call blocks on the
    // future until the writer has set it.
    Job job{std::move(work), {}};
    auto outcome = job.outcome.get_future();
    {
        std::lock_guard lock(mutex_);
        // Once stop has been requested, the call fails at once instead of queuing a job.
        if (thread_.get_stop_token().stop_requested()) return fail("The database writer has stopped");
        queue_.push_back(&job);
    }
    queued_.notify_one();
    return outcome.get();
}

std::size_t GroupCommitWriter::waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void GroupCommitWriter::serve(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        queued_.wait(lock, stop, [this] { return !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing is left to write
        // Everything that arrived while the previous transaction was syncing goes into this one.
        const std::size_t count = std::min(queue_.size(), max_batch_);
        std::deque<Job*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
        lock.unlock();
        commit_batch(std::move(batch));
        lock.lock();
    }
}

void GroupCommitWriter::commit_batch(std::deque<Job*> batch) {
    const auto answer_all = [](const std::vector<Job*>& jobs, const Result<void>& outcome) {
        for (Job* job : jobs) job->outcome.set_value(outcome);
    };
    while (!batch.empty()) {
        // If BEGIN IMMEDIATE fails, every job left in the batch gets that failure, including
        // writes put back after a lost transaction.
        if (auto begun = database_.execute("BEGIN IMMEDIATE"); !begun) {
            answer_all({batch.begin(), batch.end()}, begun);
            return;
        }
        std::vector<Job*> written;
        bool transaction_lost = false;
        while (!batch.empty() && !transaction_lost) {
            Job* job = batch.front();
            batch.pop_front();
            // A savepoint per write, so that one write's failure undoes that write alone.
            auto done = database_.execute("SAVEPOINT write");
            if (done) done = job->work();
            if (done) done = database_.execute("RELEASE write");
            if (done) {
                written.push_back(job);
                continue;
            }
            // While SQLite keeps the transaction open, only this write's savepoint is undone and
            // the batch carries on with the next job.
            if (database_.in_transaction()) {
                (void)database_.execute("ROLLBACK TO write");
                (void)database_.execute("RELEASE write");
            } else {
                // SQLite rolled back the whole transaction (a full disk, an I/O error): the writes
                // before this one are undone and go into the next transaction.
                transaction_lost = true;
                // Put back at the front in their original order, unanswered. For example, if job 2
                // of 3 loses the transaction, job 2 gets its error and the next transaction tries
                // jobs 1 and 3.
                batch.insert(batch.begin(), written.begin(), written.end());
                written.clear();
            }
            // A failed write is answered with its own error and is not retried.
            job->outcome.set_value(std::move(done));
        }
        if (transaction_lost) continue;
        auto committed = database_.execute("COMMIT");
        // A failed COMMIT that leaves the transaction open is rolled back, and every write in
        // `written` gets the COMMIT's failure.
        if (!committed && database_.in_transaction()) (void)database_.execute("ROLLBACK");
        answer_all(written, committed);
    }
}

}  // namespace quillbox::server::sqlite
