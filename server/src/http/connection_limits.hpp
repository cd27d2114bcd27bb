#pragma once

// Open connections counted in total and per address (IPv6 per /64). Thread-safe.

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "client_address.hpp"

namespace quillbox::server {

enum class Admission { Admitted, TotalCapReached, AddressCapReached };

class ConnectionLimits {
public:
    ConnectionLimits(std::size_t total, std::size_t per_address) : total_cap_(total), per_address_cap_(per_address) {}

    // Counts a new connection from `peer` if both caps allow it. An exempt peer (a trusted proxy,
    // which carries many clients) counts only against the total.
    Admission admit(const IpAddress& peer, bool exempt);
    void release(const IpAddress& peer, bool exempt);
    std::size_t open() const;

private:
    const std::size_t total_cap_;
    const std::size_t per_address_cap_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::unordered_map<IpAddress, std::size_t, AddressKeyHash> per_address_;
};

}  // namespace quillbox::server
