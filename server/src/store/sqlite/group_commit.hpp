#pragma once

// One writer thread for a SQLite connection that commits the writes waiting at the same moment in one
// transaction: one sync for all of them instead of one each. A write's outcome is known only once the
// transaction that holds it has committed, so a success still means "on disk".

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "error.hpp"
#include "sqlite.hpp"

namespace quillbox::server::sqlite {

class GroupCommitWriter {
public:
    // Work runs on the writer thread inside a transaction (its own savepoint) and may be run more than
    // once: when a failure of a later write rolls back the whole transaction, the writes before it run
    // again in the next one. It should therefore set its outputs, not accumulate them.
    using Work = std::move_only_function<Result<void>()>;
    // Learns a write's outcome, on the writer thread, once its transaction has committed or failed. It
    // holds up every write behind it, so it must be quick; an exception it throws is dropped, so that
    // the writer goes on serving the others.
    using Committed = std::move_only_function<void(Result<void>)>;
    // Runs on the writer thread before the transaction that would hold a write, outside any
    // transaction (so it takes no write lock), and on the writer's connection, whose cache its own
    // commits leave warm: a read that decides whether the write is needed. False: it is not, and the
    // look has answered its caller itself; neither the write nor its `committed` runs. A look that
    // throws counts as false.
    using Look = std::move_only_function<bool()>;

    // Receives the one line the writer has for the operator: that the database file is gone.
    using Log = std::function<void(std::string_view line)>;

    // `database` must outlive the writer. `max_batch` bounds the writes in one transaction; 1 makes
    // every write commit alone. `log` may be empty.
    GroupCommitWriter(Database& database, std::size_t max_batch, Log log = {});
    GroupCommitWriter(const GroupCommitWriter&) = delete;
    GroupCommitWriter& operator=(const GroupCommitWriter&) = delete;
    // Finishes the writes already queued, then stops the thread.
    ~GroupCommitWriter();

    // Runs `work` and returns once its transaction has committed, or with the error that kept it from
    // committing (then nothing of it is stored).
    Result<void> run(Work work);
    // Queues `work` and returns at once; `committed` gets the outcome run would return, on the writer
    // thread (or at once on this one, when the writer has stopped).
    void submit(Work work, Committed committed);
    // The same, with a look first.
    void submit(Look look, Work work, Committed committed);

    // Writes queued behind the transaction in progress: the load on the database, as callers see it.
    std::size_t waiting();

private:
    struct Job;

    void serve();
    void commit_batch(std::deque<std::unique_ptr<Job>> batch);
    // Fails once the database file has been deleted or replaced under the connection, from then on.
    Result<void> check_file_in_place();

    Database& database_;
    std::size_t max_batch_;
    Log log_;
    // Only the writer thread reads and sets it.
    bool file_moved_ = false;
    std::mutex mutex_;
    // A plain condition variable: one that also waits for a stop token takes a mutex of its own on
    // every notify, which the callers and the writer then contend for.
    std::condition_variable queued_;
    std::deque<std::unique_ptr<Job>> queue_;
    bool stopping_ = false;
    // Last, so that it starts after and stops before everything it uses.
    std::jthread thread_;
};

}  // namespace quillbox::server::sqlite
