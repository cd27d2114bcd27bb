#include "postgres_connection_pool.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillbox::server::postgres {

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
    const auto started = Clock::now();
    const auto deadline = started + timeout_;
    std::unique_ptr<Connection> connection;
    {
        std::unique_lock lock(mutex_);
        // A wait counts as it starts, its time as it ends, whether or not a connection came.
        const bool waits = idle_.empty();
        if (waits) ++waits_;
        const bool came = returned_.wait_until(lock, deadline, [this] { return !idle_.empty(); });
        if (waits) waited_ += Clock::now() - started;
        // Every connection busy that long means calls stuck on a database that does not answer.
        if (!came) {
            return fail("No database connection came free",
                        Error::unavailable(fmt::format("Every connection stayed busy for {:g} s",
                                                       std::chrono::duration<double>(timeout_).count())));
        }
        connection = std::move(idle_.back());
        idle_.pop_back();
    }
    Lease lease(*this, std::move(connection));
    if (auto lent = lease->lend_until(deadline); !lent) return propagate(lent);
    return lease;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    returned_.notify_one();
}

PoolFigures ConnectionPool::figures() const {
    std::lock_guard lock(mutex_);
    return {connections_, connections_ - idle_.size(), waits_, std::chrono::duration<double>(waited_).count()};
}

}  // namespace quillbox::server::postgres
