#include "readiness_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillbox::server::test {
namespace {

// A check that waits until released, as one on a database that does not answer does, and counts
// how often it ran.
class HeldCheck {
public:
    Reply operator()() {
        std::unique_lock lock(mutex_);
        ++runs_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return Reply{200, R"({"status":"ready"})", {}};
    }
    void wait_for_runs(int runs) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_ >= runs; }));
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int runs_ = 0;
    bool released_ = false;
};

TEST(ReadinessProbeTest, ProbesWaitingForOneCheckAreAnsweredByOneMore) {
    HeldCheck check;
    std::atomic<int> answered = 0;
    {
        ReadinessProbe probe([&check] { return check(); });
        const auto count_answer = [&answered](Reply reply) {
            EXPECT_EQ(reply.status, 200);
            ++answered;
        };
        probe.ask(count_answer);
        check.wait_for_runs(1);
        // A flood of probes while the database does not answer: none starts a check of its own.
        constexpr int kWaiting = 50;
        for (int index = 0; index < kWaiting; ++index) probe.ask(count_answer);
        EXPECT_EQ(check.runs(), 1);
        check.release();
        // Leaving the scope answers whatever still waits before the thread stops.
    }
    EXPECT_EQ(answered, 51);
    // The first check, then one for all that asked during it: none of them gets the older answer.
    EXPECT_EQ(check.runs(), 2);
}

}  // namespace
}  // namespace quillbox::server::test
