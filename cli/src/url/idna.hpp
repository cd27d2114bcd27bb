#pragma once

// Domain to ASCII: UTS 46 processing (through ICU) as the URL parser applies it to the domain
// of a special URL.

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace quillbox::url {

// Returns the ASCII form of `domain` (already percent-decoded), or the reason it is no domain.
// The result is never empty and holds no forbidden domain code point.
std::expected<std::string, ParseError> domain_to_ascii(std::u32string_view domain);

}  // namespace quillbox::url
