/*
 * Each probe's callback is queued under the mutex, and the first probe starts the answering
 * thread. That thread takes the whole waiting list at once, runs one check outside the lock, and
 * hands the same reply to every probe in that list.
 */
#include "readiness_probe.hpp"

#include <utility>

namespace quillbox::server {

void ReadinessProbe::ask(ReplyDone done) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(done));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { answer_probes(stop); });
    asked_.notify_one();
}

void ReadinessProbe::answer_probes(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (asked_.wait(lock, stop, [this] { return !waiting_.empty(); })) {
        std::vector<ReplyDone> answering = std::exchange(waiting_, {});
        lock.unlock();
        const Reply reply = check_();
        for (ReplyDone& done : answering) done(reply);
        lock.lock();
    }
}

}  // namespace quillbox::server
