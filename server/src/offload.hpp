#pragma once

// Work that may block (a database query, a wait for a commit), handed on by code that must not block
// (an I/O thread, the store's writer) to a thread that may.

#include <functional>
#include <thread>
#include <utility>

#include "wait_for.hpp"

namespace quillbox::server {

using BlockingWork = std::move_only_function<void()>;
// Runs the work on a thread that may block, never the caller's own.
using Offload = std::move_only_function<void(BlockingWork)>;

// The waiting form of an operation that hands what blocks to an offload and its outcome to `done`:
// `start(offload, done)`. The offloaded work runs on a thread of its own, joined before this returns;
// the operation offloads once at most.
template <typename Outcome, typename Start>
Outcome wait_for_offloaded(Start&& start) {
    std::jthread helper;
    return wait_for<Outcome>([&](auto done) {
        std::forward<Start>(start)([&helper](BlockingWork work) { helper = std::jthread(std::move(work)); }, std::move(done));
    });
}

}  // namespace quillbox::server
