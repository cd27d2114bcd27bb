/*
 * Prepares the fixed SQL that each connection uses. A table pairs each ReadStatements or
 * WriteStatements member with its SQL text, and prepare_statements walks the table, preparing each
 * text and storing it through the member pointer. The read set serves the reader pool. The write
 * set serves the writing connection and repeats the lookups (select_note, is_retired,
 * select_token_hash, stored_bytes) that writes need inside their own transactions. Preparation
 * stops at the first text that fails, so SQL naming something the schema lacks fails the open, not
 * a later request.
 */
#include "sqlite_statements.hpp"

#include <cstddef>
#include <utility>

namespace quillbox::server::sqlite {
namespace {

// A pointer to the Statement member to fill, paired with the SQL that fills it.
template <typename Statements>
using StatementText = std::pair<sqlite::Statement Statements::*, const char*>;

// `count` is deduced from the array, so adding a line to a table needs no other change.
template <typename Statements, std::size_t count>
Result<Statements> prepare_statements(sqlite::Database& database, const StatementText<Statements> (&texts)[count]) {
    // Starts default-constructed; any member missing from the table stays that way.
    Statements statements;
    for (const auto& [member, sql] : texts) {
        auto statement = database.prepare(sql);
        if (!statement) return propagate(statement);
        statements.*member = std::move(*statement);
    }
    return statements;
}

// Shared by both sets. removed = 1 marks a note that moderators took down, and 0 marks one that
// expired or was deleted.
constexpr const char* kSelectRetired = "SELECT removed FROM retired_notes WHERE id = ?1";

constexpr const char* kSelectTokenHash = "SELECT deletion_token_hash FROM notes WHERE id = ?1";

// sum over no rows is NULL, so ifnull turns an empty storage_usage into 0.
constexpr const char* kStoredBytes = "SELECT ifnull(sum(bytes), 0) FROM storage_usage";

// A note for a view, with its content only when it stores under ?2 bytes (NULL for a larger one,
// whose content this does not read): the writer copies small contents alone. Its stored size comes
// last, for the room its answer needs before the content is read.
constexpr const char* kSelectNote =
    "SELECT CASE WHEN stored_bytes < ?2 THEN encrypted_content END, salt, nonce, content_type, created_at, expires_at,"
    " max_views, deletion_token_hash IS NOT NULL, stored_bytes FROM notes JOIN note_contents USING (id) WHERE id = ?1";

// For reports, LIMIT ?2 applies to reports before the join. With a limit of 10, at most 10 reports
// come back, but one row per note ID, and a report without note IDs still gives one row with a
// NULL note_id. audit_entries takes the newest ?1 entries and returns them oldest first: a limit
// of 3 over ids 1 to 10 gives 8, 9, 10.
const StatementText<ReadStatements> kReadTexts[] = {
    {&ReadStatements::select_note, kSelectNote},
    {&ReadStatements::select_status, "SELECT view_count, max_views, expires_at, salt FROM notes WHERE id = ?1"},
    {&ReadStatements::is_retired, kSelectRetired},
    {&ReadStatements::select_token_hash, kSelectTokenHash},
    {&ReadStatements::stored_bytes, kStoredBytes},
    {&ReadStatements::note_count, "SELECT count(*) FROM notes"},
    {&ReadStatements::schema_version, "SELECT version FROM schema_version"},
    // The report named by ?1, or without a name the open ones, oldest first: one row per note ID.
    {&ReadStatements::reports,
     "SELECT r.id, r.created_at, r.resolved_at, r.reason, r.description, r.reporter_email, n.note_id"
     " FROM (SELECT * FROM reports WHERE (?1 IS NULL AND resolved_at IS NULL) OR id = ?1 ORDER BY created_at, id LIMIT ?2) AS r"
     " LEFT JOIN report_notes AS n ON n.report_id = r.id ORDER BY r.created_at, r.id, n.position"},
    {&ReadStatements::contact_messages,
     "SELECT id, created_at, name, email, subject, message FROM contact_messages ORDER BY created_at, id LIMIT ?1"},
    {&ReadStatements::audit_entries,
     "SELECT at, action, target, actor FROM (SELECT id, at, action, target, actor FROM audit_log ORDER BY id DESC LIMIT ?1) "
     "ORDER BY id"},
};

// insert_note inserts no row, rather than failing, when the ID is retired. claim_view returns no
// row when the note is missing, expired or out of views. delete_expired returns the deleted IDs so
// they can be retired. The batched deletes pick up to ?2 rows in a subselect. retire_note's
// REPLACE drops any earlier row, so removed falls back to its default of 0. resolve_report and
// remove_retired change only rows not yet marked.
const StatementText<WriteStatements> kWriteTexts[] = {
    {&WriteStatements::select_note, kSelectNote},
    {&WriteStatements::insert_note,
     "INSERT INTO notes (id, salt, nonce, content_type, created_at, expires_at, view_count, max_views,"
     " deletion_token_hash, stored_bytes)"
     " SELECT ?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9"
     " WHERE NOT EXISTS (SELECT 1 FROM retired_notes WHERE id = ?1)"},
    {&WriteStatements::insert_content, "INSERT INTO note_contents (id, encrypted_content) VALUES (?1, ?2)"},
    {&WriteStatements::insert_zeroed_content,
     "INSERT INTO note_contents (id, encrypted_content) VALUES (?1, zeroblob(?2))"},
    // The view claim: one statement decides whether a view is left and takes it.
    {&WriteStatements::claim_view,
     "UPDATE notes SET view_count = view_count + 1"
     " WHERE id = ?1 AND (expires_at IS NULL OR expires_at > ?2) AND (max_views IS NULL OR view_count < max_views)"
     " RETURNING view_count, max_views"},
    {&WriteStatements::note_exists, "SELECT 1 FROM notes WHERE id = ?1"},
    {&WriteStatements::is_retired, kSelectRetired},
    {&WriteStatements::retire_note, "INSERT OR REPLACE INTO retired_notes (id, retired_at) VALUES (?1, ?2)"},
    {&WriteStatements::delete_note, "DELETE FROM notes WHERE id = ?1"},
    {&WriteStatements::select_token_hash, kSelectTokenHash},
    {&WriteStatements::insert_report,
     "INSERT INTO reports (id, reason, description, reporter_email, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"},
    {&WriteStatements::insert_report_note,
     "INSERT INTO report_notes (report_id, position, note_id) VALUES (?1, ?2, ?3)"},
    {&WriteStatements::insert_contact,
     "INSERT INTO contact_messages (name, email, subject, message, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"},
    {&WriteStatements::delete_expired,
     "DELETE FROM notes WHERE id IN"
     " (SELECT id FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1 LIMIT ?2) RETURNING id"},
    {&WriteStatements::forget_retired,
     "DELETE FROM retired_notes WHERE id IN (SELECT id FROM retired_notes WHERE retired_at <= ?1 LIMIT ?2)"},
    // A report's note IDs go with it, by trigger.
    {&WriteStatements::forget_reports,
     "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE created_at <= ?1 LIMIT ?2)"},
    {&WriteStatements::forget_contacts,
     "DELETE FROM contact_messages WHERE id IN (SELECT id FROM contact_messages WHERE created_at <= ?1 LIMIT ?2)"},
    {&WriteStatements::resolve_report, "UPDATE reports SET resolved_at = ?2 WHERE id = ?1 AND resolved_at IS NULL"},
    {&WriteStatements::report_exists, "SELECT 1 FROM reports WHERE id = ?1"},
    {&WriteStatements::remove_retired,
     "UPDATE retired_notes SET removed = 1, retired_at = ?2 WHERE id = ?1 AND removed = 0"},
    {&WriteStatements::retire_removed, "INSERT OR REPLACE INTO retired_notes (id, retired_at, removed) VALUES (?1, ?2, 1)"},
    {&WriteStatements::insert_audit, "INSERT INTO audit_log (at, action, target, actor) VALUES (?1, ?2, ?3, ?4)"},
    {&WriteStatements::stored_bytes, kStoredBytes},
};

}  // namespace

// Called once for each reading connection.
Result<ReadStatements> prepare_read_statements(Database& database) { return prepare_statements(database, kReadTexts); }

// Called once, on the writing connection, after the migration.
Result<WriteStatements> prepare_write_statements(Database& database) { return prepare_statements(database, kWriteTexts); }

}  // namespace quillbox::server::sqlite
