#pragma once

// The host parser and serializer: domains (through IDNA), IPv4 and IPv6 addresses and the
// opaque hosts of non-special URLs.

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace quillbox::url {

// Parses `input` as the host of a URL and returns the host's serialization. `is_opaque` is true
// for URLs whose scheme is not special. The caller has already rejected an empty host where
// its scheme forbids one.
std::expected<std::string, ParseError> parse_host(std::u32string_view input, bool is_opaque);

// Code points that no host may contain, and the wider set that no domain may contain.
bool is_forbidden_host_code_point(char32_t c);
bool is_forbidden_domain_code_point(char32_t c);

}  // namespace quillbox::url
