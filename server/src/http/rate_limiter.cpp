/*
 * Keeps one token bucket per rate kind for each address key, in a hash map paired with a
 * most-recent-first list. Every take or give_back finds or creates the entry under one mutex and
 * moves it to the front. It then refills the bucket for the time since its last use, and removes
 * or returns a token. When the table is full, the entry at the back of the list is dropped to make
 * room.
 */
#include "rate_limiter.hpp"

#include <algorithm>

namespace quillbox::server {

// rates_ follows RateKind's order, which the casts index by; a capacity of at least 1 keeps
// entry_for from evicting out of an empty list.
RateLimiter::RateLimiter(const HttpLimits& limits)
    : rates_{limits.create_rate, limits.report_rate, limits.contact_rate, limits.miss_rate},
      capacity_(std::max<std::size_t>(limits.rate_table_size, 1)) {}

void RateLimiter::give_back(const IpAddress& address, RateKind kind, Clock::time_point now) {
    const double per_minute = rates_[static_cast<std::size_t>(kind)].per_minute;
    std::lock_guard lock(mutex_);
    Bucket& bucket = refilled(address.limit_key(), kind, now);
    // Refilling first means the returned token adds to the current level, still capped at the
    // burst.
    bucket.tokens = std::min(per_minute, bucket.tokens + 1);
}

std::size_t RateLimiter::remembered() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<Seconds> RateLimiter::take(const IpAddress& address, RateKind kind, Clock::time_point now) {
    const double per_second = rates_[static_cast<std::size_t>(kind)].per_minute / 60;
    std::lock_guard lock(mutex_);
    Bucket& bucket = refilled(address.limit_key(), kind, now);
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return std::nullopt;
    }
    // A rate of zero never refills, so a fixed minute is answered.
    if (per_second <= 0) return Seconds(60);
    // For example, at 6 a minute (0.1 a second) with 0.4 tokens left, the wait is 0.6 / 0.1 = 6
    // seconds.
    return Seconds((1 - bucket.tokens) / per_second);
}

RateLimiter::Bucket& RateLimiter::refilled(const IpAddress& key, RateKind kind, Clock::time_point now) {
    const double per_minute = rates_[static_cast<std::size_t>(kind)].per_minute;
    Bucket& bucket = entry_for(key, now).buckets[static_cast<std::size_t>(kind)];
    // The bucket holds at most a minute's worth and refills evenly over the minute.
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    // For example, at 30 a minute, 10 seconds since the last use add 5 tokens; a `now` earlier
    // than the last update adds none instead of draining the bucket.
    bucket.tokens = std::min(per_minute, bucket.tokens + std::max(elapsed, 0.0) * per_minute / 60);
    bucket.updated = now;
    return bucket;
}

RateLimiter::Entry& RateLimiter::entry_for(const IpAddress& key, Clock::time_point now) {
    if (auto found = entries_.find(key); found != entries_.end()) {
        // splice moves the node without invalidating the iterator stored in the entry.
        recency_.splice(recency_.begin(), recency_, found->second.recency);
        return found->second;
    }
    if (entries_.size() >= capacity_) {
        entries_.erase(recency_.back());
        recency_.pop_back();
    }
    recency_.push_front(key);
    Entry entry;
    // A new address starts with full buckets, a whole minute's worth of each kind.
    for (std::size_t kind = 0; kind < kRateKinds; ++kind) entry.buckets[kind] = {rates_[kind].per_minute, now};
    entry.recency = recency_.begin();
    return entries_.emplace(key, entry).first->second;
}

}  // namespace quillbox::server
