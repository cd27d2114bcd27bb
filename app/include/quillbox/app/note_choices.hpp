#pragma once

// The lifetimes and view limits a note may be created with, shared by the client's checks, the
// service's checks and (through a test that compares them) the create page. A create request carries
// one of these or null: null is a note that never expires, or one viewed without limit, which the
// command line and the create page spell 0.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quillbox::models {

inline constexpr std::uint32_t allowed_expiry_days[] = {1, 3, 7, 30};
inline constexpr std::int32_t allowed_max_views[] = {1, 3, 5};

// Whether a create request may carry this lifetime: none, or one of allowed_expiry_days.
constexpr bool is_allowed_expiry(std::optional<std::uint32_t> days) {
    return !days || std::ranges::find(allowed_expiry_days, *days) != std::end(allowed_expiry_days);
}

// Whether a create request may carry this view limit: none, or one of allowed_max_views.
constexpr bool is_allowed_max_views(std::optional<std::int32_t> views) {
    return !views || std::ranges::find(allowed_max_views, *views) != std::end(allowed_max_views);
}

}  // namespace quillbox::models
