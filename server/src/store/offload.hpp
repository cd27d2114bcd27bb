#pragma once

// Work that may block (a database query, a wait for a commit), handed on by code that must not block
// (an I/O thread, the store's writer) to a thread that may.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillbox::server {

using BlockingWork = std::move_only_function<void()>;
// Has the work run on a thread that may block; never runs it within the call, whose caller may be one
// that must not block.
using Offload = std::move_only_function<void(BlockingWork)>;

// The waiting form of an operation that hands what blocks to an offload and its outcome to `done`:
// starts it with `start(offload, done)` and blocks until it has called `done(outcome)`, on whatever
// thread; yields that outcome. What the operation offloads runs here, on the waiting thread.
template <typename Outcome, typename Start>
Outcome wait_for_offloaded(Start&& start) {
    std::mutex mutex;
    std::condition_variable changed;
    // A vector, which allocates nothing until used: most operations offload nothing.
    std::vector<BlockingWork> offloaded;
    std::optional<Outcome> outcome;
    // Both notify while they hold the lock: once it is released, this frame may be gone.
    std::forward<Start>(start)(
        [&](BlockingWork work) {
            std::lock_guard lock(mutex);
            offloaded.push_back(std::move(work));
            changed.notify_one();
        },
        [&](Outcome given) {
            std::lock_guard lock(mutex);
            outcome = std::move(given);
            changed.notify_one();
        });
    std::unique_lock lock(mutex);
    while (true) {
        changed.wait(lock, [&] { return outcome || !offloaded.empty(); });
        if (outcome) return std::move(*outcome);
        BlockingWork work = std::move(offloaded.front());
        offloaded.erase(offloaded.begin());
        lock.unlock();
        work();
        lock.lock();
    }
}

}  // namespace quillbox::server
