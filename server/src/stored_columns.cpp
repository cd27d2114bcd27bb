#include "stored_columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quillbox::server {

Result<models::ContentType> content_type_from_column(std::string_view text) {
    for (auto type : {models::ContentType::Markdown, models::ContentType::Plaintext}) {
        if (text == models::to_wire(type)) return type;
    }
    return fail(fmt::format("Stored note has an unknown content type \"{}\"", text));
}

std::int32_t saturate_to_int32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace quillbox::server
