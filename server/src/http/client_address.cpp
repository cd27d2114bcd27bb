/*
 * Parses, formats and matches IP addresses held in one 16-byte form, with IPv4 stored behind the
 * IPv4-mapped prefix. It also derives the per-/64 key under which limits count IPv6 hosts. Address
 * blocks are matched bit by bit over that 16-byte form. TrustedProxies walks X-Forwarded-For from
 * its right end, stepping past trusted proxies to the first address it does not trust.
 */
#include "client_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ranges>

namespace quillbox::server {
namespace {

// The ::ffff:0:0/96 prefix of IPv4-mapped addresses; parsing writes it and is_ipv4 tests for it.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// ":PORT" with a port number from 0 to 65535.
bool is_port_suffix(std::string_view text) {
    // A bare ":" is refused. from_chars takes no sign for an unsigned value, so ":-1" and ":+80"
    // fail, and ":99999" parses but is over 65535.
    if (text.size() < 2 || text.front() != ':') return false;
    unsigned port = 0;
    const std::string_view digits = text.substr(1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return error == std::errc() && end == digits.data() + digits.size() && port <= 65535;
}

// An X-Forwarded-For entry: an address, or an address with the port some proxies add to it
// ("192.0.2.1:5678", "[2001:db8::1]:80", or "[2001:db8::1]" alone).
std::optional<IpAddress> parse_forwarded_entry(std::string_view entry) {
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = entry.substr(close + 1);
        // Only a port may follow the bracket, so "[2001:db8::1]x" is refused.
        if (!rest.empty() && !is_port_suffix(rest)) return std::nullopt;
        return parse_ip_address(entry.substr(1, close - 1));
    }
    // One colon: an IPv4 address with a port; an IPv6 address has two at least.
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        if (!is_port_suffix(entry.substr(colon))) return std::nullopt;
        auto address = parse_ip_address(entry.substr(0, colon));
        if (!address || !address->is_ipv4()) return std::nullopt;
        return address;
    }
    return parse_ip_address(entry);
}

}  // namespace

bool IpAddress::is_ipv4() const { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin()); }

IpAddress IpAddress::limit_key() const {
    if (is_ipv4()) return *this;
    IpAddress key = *this;
    // Bytes 8 to 15, the interface identifier, are zeroed, so 2001:db8::1 and 2001:db8::ffff share
    // one key.
    std::fill(key.bytes.begin() + 8, key.bytes.end(), std::uint8_t{0});
    return key;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton wants a terminated string; anything longer than an IPv6 text is not an address.
    char buffer[INET6_ADDRSTRLEN + 1] = {};
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    IpAddress address;
    in_addr ipv4{};
    if (inet_pton(AF_INET, buffer, &ipv4) == 1) {
        std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
        std::memcpy(address.bytes.data() + 12, &ipv4, 4);
        return address;
    }
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
    return std::nullopt;
}

std::string format_ip_address(const IpAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const bool ipv4 = address.is_ipv4();
    // A mapped address prints only its last four bytes, as a dotted IPv4 address.
    inet_ntop(ipv4 ? AF_INET : AF_INET6, address.bytes.data() + (ipv4 ? 12 : 0), buffer, sizeof buffer);
    return buffer;
}

bool AddressBlock::contains(const IpAddress& address) const {
    // Whole bytes are compared first, then a masked partial byte: prefix 104 compares 13 bytes
    // with no mask, and prefix 100 compares 12 bytes and then byte 12 under mask 0xF0.
    const unsigned whole_bytes = prefix_bits / 8;
    if (!std::equal(network.bytes.begin(), network.bytes.begin() + whole_bytes, address.bytes.begin())) return false;
    const unsigned rest = prefix_bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (network.bytes[whole_bytes] & mask) == (address.bytes[whole_bytes] & mask);
}

Result<AddressBlock> parse_address_block(std::string_view text) {
    const auto slash = text.find('/');
    // With no slash, substr(0, npos) parses the whole text and the prefix stays at the family's
    // full width.
    const auto address = parse_ip_address(text.substr(0, slash));
    if (!address) return fail(fmt::format("Not an IP address or address block: {}", text));
    const unsigned family_bits = address->is_ipv4() ? 32 : 128;
    unsigned bits = family_bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || bits > family_bits) {
            return fail(fmt::format("Not a prefix length from 0 to {}: {}", family_bits, text));
        }
    }
    return AddressBlock{*address, bits + (128 - family_bits)};
}

std::size_t AddressKeyHash::operator()(const IpAddress& address) const {
    // FNV-1a: the table's keys come from clients, but its size is bounded, so a weak spread costs time
    // only, not memory.
    std::uint64_t hash = 14695981039346656037ull;
    for (std::uint8_t byte : address.bytes) hash = (hash ^ byte) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
}

bool TrustedProxies::trusts(const IpAddress& address) const {
    // With no blocks configured, no address is trusted.
    return std::ranges::any_of(blocks_, [&](const AddressBlock& block) { return block.contains(address); });
}

IpAddress TrustedProxies::client_of(const IpAddress& peer, const std::vector<std::string_view>& forwarded_for) const {
    // The header is read only when the peer itself is a trusted proxy; otherwise the peer is the
    // client.
    if (!trusts(peer)) return peer;
    IpAddress client = peer;
    // Header lines are walked last first, and each line's entries from right to left, so the entry
    // added by the nearest proxy is read first.
    for (std::string_view value : forwarded_for | std::views::reverse) {
        // Entries are comma-separated; walk them from the right.
        while (true) {
            const auto comma = value.rfind(',');
            const std::string_view entry = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
            const auto address = parse_forwarded_entry(entry);
            // An entry that is not an address ends the walk on the last address known, which may
            // be a trusted proxy: a trusted peer whose only entry is unreadable is returned
            // itself.
            if (!address) return client;
            client = *address;
            // The first address not in a trusted block is the client.
            if (!trusts(client)) return client;
            if (comma == std::string_view::npos) break;
            value = value.substr(0, comma);
        }
    }
    // Every entry was a trusted proxy, so the left-most one read is returned.
    return client;
}

}  // namespace quillbox::server
