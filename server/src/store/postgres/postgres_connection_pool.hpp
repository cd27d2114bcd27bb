#pragma once

// The store's connections to the database, lent out one per store call.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "error.hpp"
#include "note_store.hpp"
#include "postgres.hpp"

namespace quillbox::server::postgres {

// Connections lent out one per store call, each until the pool's timeout from the call's start:
// waiting for a free connection, opening it again if it broke, and every command of the call.
class ConnectionPool {
public:
    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<Connection> connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (connection_) pool_->give_back(std::move(connection_));
        }
        Connection& operator*() { return *connection_; }
        Connection* operator->() { return connection_.get(); }

    private:
        ConnectionPool* pool_;
        std::unique_ptr<Connection> connection_;
    };

    explicit ConnectionPool(Timeout timeout) : timeout_(timeout) {}

    void add(std::unique_ptr<Connection> connection) {
        idle_.push_back(std::move(connection));
        ++connections_;
    }

    // A free connection, lent until the pool's timeout from now; fails as unavailable when none
    // comes free by then.
    Result<Lease> acquire();

    PoolFigures figures() const;

private:
    void give_back(std::unique_ptr<Connection> connection);

    const Timeout timeout_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Connection>> idle_;
    // Under `mutex_`.
    std::size_t connections_ = 0;
    std::uint64_t waits_ = 0;
    Clock::duration waited_{};
};

}  // namespace quillbox::server::postgres
