/*
 * Parses a listen value of the form HOST:PORT into a host and a 16-bit port, and formats a host
 * and port back into text or a base URL. Parsing splits at the last colon, so an IPv6 host must be
 * bracketed, and the brackets are stripped from the stored host. base_url relies on
 * is_wildcard_host to replace a wildcard host with the loopback address of the same family.
 */
#include "listen_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace quillbox::server {
namespace {

// Accepts one to five decimal digits and only then checks the range, so "65536" parses and is
// refused, while "", "+80" or "123456" are refused before from_chars runs; leading zeros pass, as
// "00080" gives 80.
Result<std::uint16_t> parse_port(std::string_view text) {
    const bool digits_only = !text.empty() && text.size() <= 5 && std::ranges::all_of(text, [](char character) {
        return character >= '0' && character <= '9';
    });
    unsigned value = 0;
    if (digits_only) std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits_only || value > 65535) return fail(fmt::format("invalid port \"{}\": expected 0 to 65535", text));
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<ListenAddress> parse_listen_address(std::string_view text) {
    // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080", and an
    // unbracketed "::1:8080" leaves a host with colons, refused just below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("\"{}\" is not HOST:PORT", text));
    std::string_view host = text.substr(0, colon);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (host.empty()) return fail(fmt::format("\"{}\" has no host", text));
    if (!bracketed && host.find(':') != std::string_view::npos) {
        return fail(fmt::format("\"{}\": write an IPv6 host in brackets, as in [::1]:8080", text));
    }
    // Refuses brackets left over after one pair is stripped, as in "[[::1]]", and any space or
    // tab.
    if (host.find_first_of("[] \t") != std::string_view::npos) return fail(fmt::format("\"{}\" has an invalid host", text));
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return propagate(port);
    return ListenAddress{std::string(host), *port};
}

bool is_wildcard_host(std::string_view host) {
    const std::string text(host);
    std::array<std::uint8_t, 16> address{};
    // The family is chosen by the presence of a colon; a name such as "localhost" fails inet_pton
    // and so is never a wildcard.
    const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    return inet_pton(family, text.c_str(), address.data()) == 1 &&
           std::ranges::all_of(address, [](std::uint8_t byte) { return byte == 0; });
}

std::string host_and_port(std::string_view host, int port) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return fmt::format("{}{}{}:{}", ipv6 ? "[" : "", host, ipv6 ? "]" : "", port);
}

std::string base_url(bool tls, std::string_view host, int port) {
    if (is_wildcard_host(host)) host = host.find(':') != std::string_view::npos ? "::1" : "127.0.0.1";
    return fmt::format("{}://{}", tls ? "https" : "http", host_and_port(host, port));
}

}  // namespace quillbox::server
