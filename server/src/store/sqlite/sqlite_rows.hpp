#pragma once

// What the store reads from its rows and finds of the IDs it no longer stores, alike on the reading
// connections and the writing one.

#include <cstddef>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "note_store.hpp"
#include "secrets.hpp"
#include "sqlite.hpp"

namespace quillbox::server::sqlite {

// Whether a statement failed on an ID already taken.
bool is_unique_violation(int code);

// Absence of a note that is not stored: Gone (or Removed) while its retired ID is remembered.
Result<Absence> absence_of(Statement& is_retired, std::string_view id);

// Runs `select` for `id`: none when it yields a row (the use stays on it, to be read), else what the
// retired IDs say of the ID.
Result<std::optional<Absence>> find_or_absence(StatementUse& select, Statement& is_retired, std::string_view id);

Result<void> write_audit(Statement& insert_audit, const AuditEntry& entry);

// The stored size of the note on the row that a `select_note` statement stands on.
std::size_t stored_size(StatementUse& select);

// The note on the row that a `select_note` statement stands on, with its content.
Result<models::NoteResponse> note_in_row(StatementUse& select, std::string_view id);

// Whether the note's stored token hash is `offered`; none when the note is not stored.
Result<std::optional<bool>> token_matches(Statement& select_token_hash, std::string_view id, const TokenHash& offered);

}  // namespace quillbox::server::sqlite
