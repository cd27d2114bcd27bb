#pragma once

// Answers readiness probes with one check of the database at a time, on a thread of its own: probes
// still get an answer when every database thread is stuck, and a flood of probes costs the database
// one check at a time rather than one each.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "reply.hpp"

namespace quillbox::server {

class ReadinessProbe {
public:
    explicit ReadinessProbe(std::function<Reply()> check) : check_(std::move(check)) {}
    // Answers the probes still waiting, then stops the thread.
    ~ReadinessProbe() = default;
    ReadinessProbe(const ReadinessProbe&) = delete;
    ReadinessProbe& operator=(const ReadinessProbe&) = delete;

    // `done` gets the answer of a check that starts after this call, never an older one, on the
    // probe's thread; the thread starts with the first probe.
    void ask(ReplyDone done);

private:
    void answer_probes(const std::stop_token& stop);

    std::function<Reply()> check_;
    std::mutex mutex_;
    std::condition_variable_any asked_;
    std::vector<ReplyDone> waiting_;
    // Last: stopped and joined before what it uses goes.
    std::jthread thread_;
};

}  // namespace quillbox::server
