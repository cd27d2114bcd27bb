#pragma once

// The gauge of body bytes held by all connections at once, requests and answers alike, with a cap:
// the one figure that bounds the service's memory whatever its clients send. Thread-safe.

#include <atomic>
#include <cstddef>

namespace quillbox::server {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t cap) : cap_(cap) {}

    // Takes `bytes` if the total stays within the cap.
    bool try_take(std::size_t bytes) {
        std::size_t held = held_.load();
        do {
            if (bytes > cap_ || held > cap_ - bytes) return false;
        } while (!held_.compare_exchange_weak(held, held + bytes));
        note_peak(held + bytes);
        return true;
    }
    // For bytes already in memory (an answer the database produced): counted even beyond the cap, so
    // that new requests wait until they are sent.
    void take(std::size_t bytes) { note_peak(held_ += bytes); }
    void give_back(std::size_t bytes) { held_ -= bytes; }

    std::size_t held() const { return held_.load(); }
    std::size_t peak() const { return peak_.load(); }
    std::size_t cap() const { return cap_; }

private:
    void note_peak(std::size_t held) {
        std::size_t peak = peak_.load();
        while (held > peak && !peak_.compare_exchange_weak(peak, held)) {
        }
    }

    const std::size_t cap_;
    std::atomic<std::size_t> held_ = 0;
    std::atomic<std::size_t> peak_ = 0;
};

// Bytes taken from a budget, given back when it ends.
class BudgetShare {
public:
    BudgetShare() = default;
    explicit BudgetShare(BodyBudget& budget) : budget_(&budget) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { release(); }

    bool try_grow(std::size_t bytes) {
        if (!budget_->try_take(bytes)) return false;
        bytes_ += bytes;
        return true;
    }
    void grow(std::size_t bytes) {
        budget_->take(bytes);
        bytes_ += bytes;
    }
    void release() {
        if (budget_ != nullptr) budget_->give_back(bytes_);
        bytes_ = 0;
    }
    std::size_t bytes() const { return bytes_; }

private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace quillbox::server
