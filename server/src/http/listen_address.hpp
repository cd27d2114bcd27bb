#pragma once

// The --listen value: a host (name, IPv4 address or bracketed IPv6 address) and a port.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quillbox::server {

struct ListenAddress {
    // Without the brackets of an IPv6 address.
    std::string host;
    // 0 asks the system for a free port.
    std::uint16_t port = 0;
    bool operator==(const ListenAddress&) const = default;
};

// "HOST:PORT" or "[IPV6]:PORT", PORT in decimal from 0 to 65535.
Result<ListenAddress> parse_listen_address(std::string_view text);

// Whether `host` is a wildcard address (0.0.0.0, ::), which binds every address of its family.
bool is_wildcard_host(std::string_view host);

// "HOST:PORT", an IPv6 host in brackets.
std::string host_and_port(std::string_view host, int port);

// The base URL of a service bound to `host` and `port`, e.g. "http://127.0.0.1:8080" or "https://[::1]:8443":
// one that works on this machine, so a wildcard host is named by the loopback address of its family.
std::string base_url(bool tls, std::string_view host, int port);

}  // namespace quillbox::server
