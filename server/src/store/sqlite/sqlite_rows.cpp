/*
 * Row helpers shared by the reading and the writing statement sets. They tell a missing note from
 * a retired one, write an audit row, turn a select_note row into a NoteResponse and compare a
 * stored deletion-token hash. Each helper takes whichever Statement or StatementUse its caller
 * holds, so the same code serves both connections. find_or_absence and note_in_row work as a pair:
 * the first leaves the select standing on its row, and the second reads that row.
 */
#include "sqlite_rows.hpp"

#include <algorithm>
#include <string>

#include "stored_columns.hpp"

namespace quillbox::server::sqlite {

// Catches both kinds of duplicate: a clash on the primary key and a clash on another UNIQUE
// constraint.
bool is_unique_violation(int code) {
    return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
}

// Reads the removed flag of retired_notes. No row gives NotFound, removed = 1 gives Removed, and
// removed = 0 gives Gone.
Result<Absence> absence_of(Statement& is_retired, std::string_view id) {
    auto use = is_retired.use();
    auto retired = use.bind(1, id).step();
    if (!retired) return propagate(retired);
    if (!*retired) return Absence::NotFound;
    return use.integer(0) != 0 ? Absence::Removed : Absence::Gone;
}

// The caller's `select` is bound here and not reset, so the caller can read the found row straight
// after.
Result<std::optional<Absence>> find_or_absence(StatementUse& select, Statement& is_retired,
                                               std::string_view id) {
    auto found = select.bind(1, id).step();
    if (!found) return propagate(found);
    if (*found) return std::nullopt;
    auto absence = absence_of(is_retired, id);
    if (!absence) return propagate(absence);
    return *absence;
}

Result<void> write_audit(Statement& insert_audit, const AuditEntry& entry) {
    return insert_audit.use().bind(1, entry.at).bind(2, entry.action).bind(3, entry.target).bind(4, entry.actor).run();
}

// Column 8 is stored_bytes in kSelectNote; a negative value is clamped to 0 before the cast to
// size_t.
std::size_t stored_size(StatementUse& select) { return static_cast<std::size_t>(std::max<std::int64_t>(select.integer(8), 0)); }

Result<models::NoteResponse> note_in_row(StatementUse& select, std::string_view id) {
    auto content_type = content_type_from_column(select.text(3));
    if (!content_type) return propagate(content_type);
    // Kept as int64 from the column and narrowed with saturation, so an out-of-range stored limit
    // becomes the int32 extreme instead of wrapping.
    const auto max_views = select.optional_integer(6);
    return models::NoteResponse{
        .id = std::string(id),
        .encrypted_content = select.text(0),
        .salt = select.text(1),
        .nonce = select.text(2),
        .content_type = *content_type,
        .created_at = select.integer(4),
        .expires_at = select.optional_integer(5),
        .view_count = 0,
        .max_views = max_views ? std::optional(saturate_to_int32(*max_views)) : std::nullopt,
        .image_token = {},
        .image_token_expires = 0,
        .deletable = select.integer(7) != 0,
    };
}

Result<std::optional<bool>> token_matches(Statement& select_token_hash, std::string_view id,
                                          const TokenHash& offered) {
    auto select = select_token_hash.use();
    select.bind(1, id);
    auto found = select.step();
    if (!found) return propagate(found);
    if (!*found) return std::nullopt;
    // A NULL hash never matches. The result is none when no note row exists, false for a wrong or
    // missing hash, and true only on a match.
    return !select.is_null(0) && same_hash(select.blob(0), offered);
}

}  // namespace quillbox::server::sqlite
