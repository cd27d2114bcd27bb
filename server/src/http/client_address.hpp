#pragma once

// Who a request comes from: the peer's address, or behind a trusted reverse proxy the address the
// proxies report in X-Forwarded-For. Limits count per address, IPv6 addresses per /64 (one host's
// usual allocation), so that one host cannot dodge them by changing its interface identifier.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace quillbox::server {

// An IPv4 address is kept as its IPv4-mapped IPv6 form, so both families share one representation.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const IpAddress&) const = default;

    bool is_ipv4() const;
    // The address with the host part of IPv6 addresses beyond the /64 cleared; IPv4 addresses whole.
    IpAddress limit_key() const;
};

// A dotted IPv4 or a textual IPv6 address (no brackets, no zone); nothing else.
std::optional<IpAddress> parse_ip_address(std::string_view text);
// Its usual text: dotted for IPv4 (mapped) addresses, the compressed form for IPv6.
std::string format_ip_address(const IpAddress& address);

struct AddressBlock {
    IpAddress network;
    // Over the 128-bit form: an IPv4 /8 is 104 here.
    unsigned prefix_bits = 128;
    bool contains(const IpAddress& address) const;
};

// "ADDRESS" or "ADDRESS/BITS".
Result<AddressBlock> parse_address_block(std::string_view text);

struct AddressKeyHash {
    std::size_t operator()(const IpAddress& address) const;
};

class TrustedProxies {
public:
    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<AddressBlock> blocks) : blocks_(std::move(blocks)) {}

    bool trusts(const IpAddress& address) const;

    // The client behind `peer`: the right-most X-Forwarded-For entry that is not a trusted proxy, when
    // `peer` is one. The header's values are given in the order they arrived. An entry may carry a
    // port ("192.0.2.1:5678", "[2001:db8::1]:80"), which is dropped; an entry that is not an address
    // ends the walk: the hop that wrote it is the last one known.
    IpAddress client_of(const IpAddress& peer, const std::vector<std::string_view>& forwarded_for) const;

private:
    std::vector<AddressBlock> blocks_;
};

}  // namespace quillbox::server
