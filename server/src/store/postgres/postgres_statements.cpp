#include "postgres_statements.hpp"

namespace quillbox::server::postgres::statements {

const StatementText kInsertNote{
    "insert_note",
    "INSERT INTO notes (id, salt, nonce, content_type, created_at, expires_at, view_count, max_views,"
    " deletion_token_hash, stored_bytes)"
    " SELECT $1, $2, $3, $4, $5, $6, 0, $7, $8, $9"
    " WHERE NOT EXISTS (SELECT 1 FROM retired_notes WHERE id = $1)"
    " ON CONFLICT (id) DO NOTHING",
    {Type::Text, Type::Text, Type::Text, Type::Text, Type::BigInt, Type::BigInt, Type::BigInt, Type::Bytes, Type::BigInt}};
const StatementText kInsertContent{"insert_content", "INSERT INTO note_contents (id, encrypted_content) VALUES ($1, $2)",
                                   {Type::Text, Type::Text}};
const StatementText kViewNote{"view_note", "SELECT * FROM view_note($1, $2)", {Type::Text, Type::BigInt}};
// A stored note's size, for the room its view's answer needs before the view is claimed; no row when
// no note is stored under the ID.
const StatementText kNoteSize{"note_size", "SELECT stored_bytes FROM notes WHERE id = $1", {Type::Text}, Effect::Reads};
const StatementText kSelectTokenHash{"select_token_hash", "SELECT deletion_token_hash FROM notes WHERE id = $1", {Type::Text},
                                     Effect::Reads};
const StatementText kDeleteNote{"delete_note", "DELETE FROM notes WHERE id = $1 AND deletion_token_hash = $2",
                                {Type::Text, Type::Bytes}};
const StatementText kInsertReport{
    "insert_report",
    "INSERT INTO reports (id, reason, description, reporter_email, created_at) VALUES ($1, $2, $3, $4, $5)"
    " ON CONFLICT (id) DO NOTHING",
    {Type::Text, Type::Text, Type::Text, Type::Text, Type::BigInt}};
const StatementText kInsertReportNote{"insert_report_note",
                                      "INSERT INTO report_notes (report_id, position, note_id) VALUES ($1, $2, $3)",
                                      {Type::Text, Type::BigInt, Type::Text}};
const StatementText kInsertContact{
    "insert_contact",
    "INSERT INTO contact_messages (name, email, subject, message, created_at) VALUES ($1, $2, $3, $4, $5)",
    {Type::Text, Type::Text, Type::Text, Type::Text, Type::BigInt}};
const StatementText kRetireExpired{
    "retire_expired",
    "WITH expired AS (DELETE FROM notes WHERE id IN (SELECT id FROM notes WHERE expires_at IS NOT NULL AND expires_at <= $1"
    " LIMIT $2 FOR UPDATE SKIP LOCKED) RETURNING id)"
    " INSERT INTO retired_notes (id, retired_at) SELECT id, $1 FROM expired"
    " ON CONFLICT (id) DO UPDATE SET retired_at = EXCLUDED.retired_at",
    {Type::BigInt, Type::BigInt}};
const StatementText kForgetRetired{
    "forget_retired",
    "DELETE FROM retired_notes WHERE id IN (SELECT id FROM retired_notes WHERE retired_at <= $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
    {Type::BigInt, Type::BigInt}};
// A report's note IDs go with it (ON DELETE CASCADE).
const StatementText kForgetReports{
    "forget_reports",
    "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE created_at <= $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
    {Type::BigInt, Type::BigInt}};
const StatementText kForgetContacts{
    "forget_contacts",
    "DELETE FROM contact_messages WHERE id IN"
    " (SELECT id FROM contact_messages WHERE created_at <= $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
    {Type::BigInt, Type::BigInt}};
// One row whatever the ID names: the note's columns (salt null when there is no such note) and what
// the ID answers when it names no stored note.
const StatementText kNoteStatus{
    "note_status",
    "SELECT n.view_count, n.max_views, n.expires_at, n.salt, absent_note($1)"
    " FROM (SELECT 1) AS one LEFT JOIN notes n ON n.id = $1",
    {Type::Text},
    Effect::Reads};
// The report named by $1, or without a name the open ones, oldest first: one row per note ID.
const StatementText kReports{
    "reports",
    "SELECT r.id, r.created_at, r.resolved_at, r.reason, r.description, r.reporter_email, n.note_id"
    " FROM (SELECT * FROM reports WHERE ($1::text IS NULL AND resolved_at IS NULL) OR id = $1 ORDER BY created_at, id LIMIT $2) AS r"
    " LEFT JOIN report_notes AS n ON n.report_id = r.id ORDER BY r.created_at, r.id, n.position",
    {Type::Text, Type::BigInt},
    Effect::Reads};
const StatementText kResolveReport{"resolve_report",
                                   "UPDATE reports SET resolved_at = $2 WHERE id = $1 AND resolved_at IS NULL",
                                   {Type::Text, Type::BigInt}};
const StatementText kReportExists{"report_exists", "SELECT 1 FROM reports WHERE id = $1", {Type::Text}, Effect::Reads};
const StatementText kTakeDownNote{"take_down_note", "DELETE FROM notes WHERE id = $1", {Type::Text}};
// Retires the ID as removed, whether it was stored a moment ago or retired before; an ID that is
// neither changes nothing.
const StatementText kRetireRemoved{
    "retire_removed",
    "INSERT INTO retired_notes (id, retired_at, removed) SELECT $1, $2, true"
    " WHERE $3 OR EXISTS (SELECT 1 FROM retired_notes WHERE id = $1 AND NOT removed)"
    " ON CONFLICT (id) DO UPDATE SET retired_at = EXCLUDED.retired_at, removed = true",
    {Type::Text, Type::BigInt, Type::Boolean}};
const StatementText kContactMessages{
    "contact_messages",
    "SELECT id, created_at, name, email, subject, message FROM contact_messages ORDER BY created_at, id LIMIT $1",
    {Type::BigInt},
    Effect::Reads};
const StatementText kInsertAudit{"insert_audit", "INSERT INTO audit_log (at, action, target, actor) VALUES ($1, $2, $3, $4)",
                                 {Type::BigInt, Type::Text, Type::Text, Type::Text}};
const StatementText kAuditEntries{
    "audit_entries",
    "SELECT at, action, target, actor FROM (SELECT id, at, action, target, actor FROM audit_log ORDER BY id DESC LIMIT $1)"
    " AS latest"
    " ORDER BY id",
    {Type::BigInt},
    Effect::Reads};
const StatementText kStoredBytes{"stored_bytes", "SELECT coalesce(sum(bytes), 0)::bigint FROM storage_usage", {}, Effect::Reads};
const StatementText kNoteCount{"note_count", "SELECT count(*) FROM notes", {}, Effect::Reads};
// Held by a write near the storage quota until its transaction ends, by every instance on the database
// under the same key: under READ COMMITTED a total read in one transaction does not count the writes of
// others still in flight, so near the quota they take turns, each reading the total its predecessors
// committed. The key is "quota" in ASCII.
const StatementText kTakeQuotaTurn{"take_quota_turn", "SELECT pg_advisory_xact_lock(8175563244195282944)", {}};
const StatementText kSchemaVersion{"schema_version", "SELECT version FROM schema_version", {}, Effect::Reads};

namespace {

const StatementText* const kStatements[] = {&kInsertNote,   &kInsertContent,     &kViewNote,      &kSelectTokenHash,
                                            &kDeleteNote,   &kInsertReport,      &kInsertReportNote, &kInsertContact,
                                            &kRetireExpired, &kForgetRetired,    &kNoteStatus,   &kStoredBytes,
                                            &kSchemaVersion, &kForgetReports,    &kForgetContacts, &kReports,
                                            &kResolveReport, &kReportExists,     &kTakeDownNote,  &kRetireRemoved,
                                            &kContactMessages, &kInsertAudit,    &kAuditEntries,  &kNoteCount,
                                            &kTakeQuotaTurn, &kNoteSize};

}  // namespace

Result<void> prepare_all(Connection& connection) {
    for (const auto* statement : kStatements) {
        if (auto prepared = connection.prepare(*statement); !prepared) return prepared;
    }
    return {};
}

}  // namespace quillbox::server::postgres::statements
