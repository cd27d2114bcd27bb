#pragma once

// The waiting form of an operation that hands its outcome to a callback.

#include <utility>

#include "offload.hpp"

namespace quillbox::server {

// Starts an operation with `start(done)` and blocks until it has called `done(outcome)`, on whatever
// thread; yields that outcome.
template <typename Outcome, typename Start>
Outcome wait_for(Start&& start) {
    return wait_for_offloaded<Outcome>([&](Offload, auto done) { std::forward<Start>(start)(std::move(done)); });
}

}  // namespace quillbox::server
