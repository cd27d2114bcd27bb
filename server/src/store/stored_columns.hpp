#pragma once

// Reading stored columns back into the wire records, the same for every backend.

#include <quillbox/app/models.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "note_store.hpp"

namespace quillbox::server {

// The content type a note's column holds; an unknown one is a fault of the stored data.
Result<models::ContentType> content_type_from_column(std::string_view text);

// Counts are 64-bit in the database and 32-bit on the wire.
std::int32_t saturate_to_int32(std::int64_t value);

// What a stored note's columns say at `now`: gone once expired or viewed up, else its views left.
StatusOutcome status_from_columns(std::int64_t views, std::optional<std::int64_t> max_views,
                                  std::optional<std::int64_t> expires_at, std::string salt, std::int64_t now);

// A row count for a LIMIT parameter.
std::int64_t row_limit(std::size_t limit);

// Reports are read one row per note ID, in order. Adds a row's note ID to the last report when the row
// belongs to it, else first a new report made by `read_report` from the row's other columns.
void gather_report_row(std::vector<StoredReport>& reports, std::string_view id,
                       const std::function<StoredReport()>& read_report, std::optional<std::string> note_id);

}  // namespace quillbox::server
