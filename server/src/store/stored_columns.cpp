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

StatusOutcome status_from_columns(std::int64_t views, std::optional<std::int64_t> max_views,
                                  std::optional<std::int64_t> expires_at, std::string salt, std::int64_t now) {
    if ((expires_at && *expires_at <= now) || (max_views && views >= *max_views)) return StatusOutcome(Absence::Gone);
    return StatusOutcome(NoteStatus{
        .remaining_views = max_views ? std::optional(*max_views - views) : std::nullopt,
        .expires_at = expires_at,
        .salt = std::move(salt),
    });
}

std::int64_t row_limit(std::size_t limit) {
    return static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

void gather_report_row(std::vector<StoredReport>& reports, std::string_view id,
                       const std::function<StoredReport()>& read_report, std::optional<std::string> note_id) {
    if (reports.empty() || reports.back().id != id) reports.push_back(read_report());
    if (note_id) reports.back().note_ids.push_back(std::move(*note_id));
}

}  // namespace quillbox::server
