/*
 * Declarations of the named SQL statements the store runs. prepare_all prepares each one on a
 * connection and stops at the first failure, which it returns.
 */
#pragma once

// The store's statements: every SQL text it runs, prepared once on each connection by name.

#include "error.hpp"
#include "postgres.hpp"

namespace quillbox::server::postgres::statements {

// Inserts no row when the ID is already taken or was retired, so a retired ID cannot be reused.
extern const StatementText kInsertNote;
extern const StatementText kInsertContent;
extern const StatementText kViewNote;
extern const StatementText kNoteSize;
extern const StatementText kSelectTokenHash;
extern const StatementText kDeleteNote;
extern const StatementText kInsertReport;
extern const StatementText kInsertReportNote;
extern const StatementText kInsertContact;
// Removes at most $2 expired notes per call, skipping rows other transactions hold, and records
// each removed ID in retired_notes.
extern const StatementText kRetireExpired;
extern const StatementText kForgetRetired;
extern const StatementText kForgetReports;
extern const StatementText kForgetContacts;
extern const StatementText kNoteStatus;
extern const StatementText kReports;
extern const StatementText kResolveReport;
extern const StatementText kReportExists;
extern const StatementText kTakeDownNote;
extern const StatementText kRetireRemoved;
extern const StatementText kContactMessages;
extern const StatementText kInsertAudit;
extern const StatementText kAuditEntries;
extern const StatementText kStoredBytes;
extern const StatementText kNoteCount;
// Transaction-scoped advisory lock; it is released by the transaction's commit or rollback.
extern const StatementText kTakeQuotaTurn;
extern const StatementText kSchemaVersion;

// Prepares every statement above on `connection`.
Result<void> prepare_all(Connection& connection);

}  // namespace quillbox::server::postgres::statements
