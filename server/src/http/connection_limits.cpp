/*
 * Counts open connections against a total cap and a per-address cap, all under one mutex; each
 * admitted connection needs exactly one release with the same peer and exempt flag.
 */
#include "connection_limits.hpp"

namespace quillbox::server {

Admission ConnectionLimits::admit(const IpAddress& peer, bool exempt) {
    std::lock_guard lock(mutex_);
    if (open_ >= total_cap_) return Admission::TotalCapReached;
    if (!exempt) {
        // The map holds only addresses with open connections, so it is bounded by the total cap.
        std::size_t& count = per_address_[peer.limit_key()];
        if (count >= per_address_cap_) {
            // The lookup above inserted a zero entry; with a per-address cap of 0 it is erased
            // again, so refusals add no entries.
            if (count == 0) per_address_.erase(peer.limit_key());
            return Admission::AddressCapReached;
        }
        ++count;
    }
    ++open_;
    return Admission::Admitted;
}

void ConnectionLimits::release(const IpAddress& peer, bool exempt) {
    std::lock_guard lock(mutex_);
    --open_;
    if (exempt) return;
    const auto entry = per_address_.find(peer.limit_key());
    // Erasing at zero keeps only addresses with open connections.
    if (entry != per_address_.end() && --entry->second == 0) per_address_.erase(entry);
}

std::size_t ConnectionLimits::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

}  // namespace quillbox::server
