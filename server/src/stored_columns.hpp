#pragma once

// Reading stored columns back into the wire records, the same for every backend.

#include <quillbox/app/models.hpp>

#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace quillbox::server {

// The content type a note's column holds; an unknown one is a fault of the stored data.
Result<models::ContentType> content_type_from_column(std::string_view text);

// Counts are 64-bit in the database and 32-bit on the wire.
std::int32_t saturate_to_int32(std::int64_t value);

}  // namespace quillbox::server
