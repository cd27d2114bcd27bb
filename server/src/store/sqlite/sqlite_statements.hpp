#pragma once

// The store's prepared statements: every SQL text it runs, prepared once per connection.

#include "error.hpp"
#include "sqlite.hpp"

namespace quillbox::server::sqlite {

// Lookups, on the reading connections.
struct ReadStatements {
    sqlite::Statement select_note;
    sqlite::Statement select_status;
    sqlite::Statement is_retired;
    sqlite::Statement select_token_hash;
    sqlite::Statement stored_bytes;
    sqlite::Statement note_count;
    sqlite::Statement schema_version;
    sqlite::Statement reports;
    sqlite::Statement contact_messages;
    sqlite::Statement audit_entries;
};

// Changes, on the writing connection.
struct WriteStatements {
    sqlite::Statement select_note;
    sqlite::Statement insert_note;
    sqlite::Statement insert_content;
    sqlite::Statement insert_zeroed_content;
    sqlite::Statement claim_view;
    sqlite::Statement note_exists;
    sqlite::Statement is_retired;
    sqlite::Statement retire_note;
    sqlite::Statement delete_note;
    sqlite::Statement select_token_hash;
    sqlite::Statement insert_report;
    sqlite::Statement insert_report_note;
    sqlite::Statement insert_contact;
    sqlite::Statement delete_expired;
    sqlite::Statement forget_retired;
    sqlite::Statement forget_reports;
    sqlite::Statement forget_contacts;
    sqlite::Statement resolve_report;
    sqlite::Statement report_exists;
    sqlite::Statement remove_retired;
    sqlite::Statement retire_removed;
    sqlite::Statement insert_audit;
    sqlite::Statement stored_bytes;
};

Result<ReadStatements> prepare_read_statements(Database& database);
Result<WriteStatements> prepare_write_statements(Database& database);

}  // namespace quillbox::server::sqlite
