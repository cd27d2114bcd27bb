#pragma once

// Per-address token buckets for the kinds of request that cost the service or help an attacker, in a
// table of bounded size that forgets the least recently seen addresses. Thread-safe.

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "client_address.hpp"
#include "http_limits.hpp"

namespace quillbox::server {

enum class RateKind { Create, Report, Contact, Miss };
inline constexpr std::size_t kRateKinds = 4;

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(const HttpLimits& limits);

    // Takes one token of `kind` for `address`. When none is left, yields how long until one is.
    std::optional<Seconds> take(const IpAddress& address, RateKind kind, Clock::time_point now = Clock::now());
    // Returns a token taken for a request that turned out not to count: a miss token is taken before
    // the lookup, so that concurrent lookups cannot pass the limit together, and comes back when the
    // note is found. The bucket never holds more than its burst.
    void give_back(const IpAddress& address, RateKind kind, Clock::time_point now = Clock::now());

    std::size_t remembered() const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point updated;
    };
    struct Entry {
        std::array<Bucket, kRateKinds> buckets;
        std::list<IpAddress>::iterator recency;
    };

    // The bucket of `kind` for `key`, refilled up to `now`; under the lock.
    Bucket& refilled(const IpAddress& key, RateKind kind, Clock::time_point now);
    Entry& entry_for(const IpAddress& address, Clock::time_point now);

    std::array<RateLimit, kRateKinds> rates_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    // Most recently seen first.
    std::list<IpAddress> recency_;
    std::unordered_map<IpAddress, Entry, AddressKeyHash> entries_;
};

}  // namespace quillbox::server
