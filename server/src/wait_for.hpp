#pragma once

// The waiting form of an operation that hands its outcome to a callback.

#include <future>
#include <utility>

namespace quillbox::server {

// Starts an operation with `start(done)` and blocks until it has called `done(outcome)`, on whatever
// thread; yields that outcome.
template <typename Outcome, typename Start>
Outcome wait_for(Start&& start) {
    std::promise<Outcome> outcome;
    auto known = outcome.get_future();
    std::forward<Start>(start)([&outcome](Outcome given) { outcome.set_value(std::move(given)); });
    return known.get();
}

}  // namespace quillbox::server
