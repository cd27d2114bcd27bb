#pragma once

// The gauge of body bytes held by all connections at once, requests and answers alike, with a cap in
// all and a smaller one per client address: the one figure that bounds the service's memory whatever
// its clients send, shared so that one address, however many connections it opens, leaves room for
// the others. Bytes count once they are held (received, or reserved just before an answer is made),
// never when a client merely announces them. Everything else the service holds is a fixed base (about
// 32 MiB: SQLite's caches, the embedded pages) and a head's worth per open connection, so peak memory
// stays within the cap plus that. Thread-safe.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "client_address.hpp"

namespace quillbox::server {

class BodyBudget {
public:
    BodyBudget(std::size_t cap, std::size_t per_address_cap) : cap_(cap), per_address_cap_(per_address_cap) {}

    // Takes `bytes` for `client` if both its share and the total stay within their caps.
    bool try_take(const IpAddress& client, std::size_t bytes) {
        const IpAddress key = client.limit_key();
        std::lock_guard lock(mutex_);
        const std::size_t held = held_.load();
        auto found = by_address_.find(key);
        const std::size_t by_client = found == by_address_.end() ? 0 : found->second;
        if (bytes > cap_ - held || bytes > per_address_cap_ - by_client) return false;
        if (found == by_address_.end()) {
            by_address_.emplace(key, bytes);
        } else {
            found->second += bytes;
        }
        held_ = held + bytes;
        if (held + bytes > peak_) peak_ = held + bytes;
        return true;
    }
    void give_back(const IpAddress& client, std::size_t bytes) {
        if (bytes == 0) return;
        const IpAddress key = client.limit_key();
        std::lock_guard lock(mutex_);
        held_ -= bytes;
        // An address holding nothing is forgotten: the table lists only addresses with bytes held.
        auto found = by_address_.find(key);
        if (found != by_address_.end() && (found->second -= bytes) == 0) by_address_.erase(found);
    }

    std::size_t held() const { return held_.load(); }
    std::size_t peak() const { return peak_.load(); }
    std::size_t cap() const { return cap_; }

private:
    const std::size_t cap_;
    const std::size_t per_address_cap_;
    std::mutex mutex_;
    std::unordered_map<IpAddress, std::size_t, AddressKeyHash> by_address_;
    // Written under the mutex, read without it by the figures.
    std::atomic<std::size_t> held_ = 0;
    std::atomic<std::size_t> peak_ = 0;
};

// Bytes taken from a budget for one client, given back when it ends.
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(BodyBudget& budget, const IpAddress& client) : budget_(&budget), client_(client) {}
    BudgetShare(BudgetShare&& other) noexcept : budget_(other.budget_), client_(other.client_), bytes_(other.bytes_) {
        other.bytes_ = 0;
    }
    BudgetShare& operator=(BudgetShare&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = other.budget_;
            client_ = other.client_;
            bytes_ = other.bytes_;
            other.bytes_ = 0;
        }
        return *this;
    }
    ~BudgetShare() { release(); }

    bool try_grow(std::size_t bytes) {
        if (budget_ == nullptr || !budget_->try_take(client_, bytes)) return false;
        bytes_ += bytes;
        return true;
    }
    // Holds exactly `bytes`: takes what is missing, if the budget has it, or gives back the rest.
    bool try_hold(std::size_t bytes) {
        if (bytes > bytes_) return try_grow(bytes - bytes_);
        give_back(bytes_ - bytes);
        return true;
    }
    void give_back(std::size_t bytes) {
        if (budget_ != nullptr) budget_->give_back(client_, bytes);
        bytes_ -= bytes;
    }
    void release() { give_back(bytes_); }
    std::size_t bytes() const { return bytes_; }

private:
    BodyBudget* budget_ = nullptr;
    IpAddress client_;
    std::size_t bytes_ = 0;
};

}  // namespace quillbox::server
