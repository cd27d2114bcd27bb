/*
 * Builds the SQLite-backed NoteStore and answers its calls. open_sqlite_store creates the parent
 * directories and an owner-only database file, opens the writing connection, migrates the schema
 * and prepares the write statements. It then builds SqliteNoteStore around them and fills its
 * reader pool with at least one reading connection. SqliteNoteStore passes each NoteStore call to
 * the sqlite:: function of the same name with its single Engine. The few lookups it answers itself
 * borrow a reader from the pool for the length of the call.
 */
#include "sqlite_note_store.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "private_directories.hpp"
#include "sqlite.hpp"
#include "sqlite_connections.hpp"
#include "sqlite_engine.hpp"
#include "sqlite_moderation.hpp"
#include "sqlite_purge.hpp"
#include "sqlite_schema.hpp"
#include "sqlite_statements.hpp"
#include "sqlite_views.hpp"
#include "sqlite_writes.hpp"

namespace quillbox::server {
namespace {

// The face over the engine's parts: the writes, the views, the purges and the moderators' side each
// work through the one engine.
class SqliteNoteStore final : public NoteStore {
public:
    // Takes over the migrated writing connection and its prepared statements. No reading
    // connection is passed here: open_sqlite_store adds them through readers() once the store
    // exists.
    SqliteNoteStore(sqlite::Database database, sqlite::WriteStatements statements, const SqliteSettings& settings)
        : engine_(std::move(database), std::move(statements), settings) {}

    // Open to this file only, since the class sits in an anonymous namespace; open_sqlite_store
    // uses it to add reading connections after construction.
    sqlite::ReaderPool& readers() { return engine_.readers; }

    // Asynchronous: the outcome reaches `done` through the engine rather than a return value. The
    // views below work the same way.
    void insert_note(const NewNote& note, InsertDone done) override { sqlite::insert_note(engine_, note, std::move(done)); }

    // Only the caller's: a large content is written into its row in place (store_content).
    std::size_t content_copies_while_inserting() const override { return 1; }

    // The offload and reservation callbacks are passed on unchanged; this class never calls them
    // itself.
    void view_note(std::string_view id, std::int64_t now, Offload offload, Reservation reserve, ViewDone done) override {
        sqlite::view_note(engine_, id, now, std::move(offload), std::move(reserve), std::move(done));
    }

    Result<StatusOutcome> note_status(std::string_view id, std::int64_t now) override {
        return sqlite::note_status(engine_, id, now);
    }

    Result<Deletion> delete_note(std::string_view id, const TokenHash& offered) override {
        return sqlite::delete_note(engine_, id, offered);
    }

    Result<Insertion> insert_report(std::string_view id, const models::AbuseReportRequest& report, std::int64_t now,
                                    std::optional<StorageQuota> quota) override {
        return sqlite::insert_report(engine_, id, report, now, quota);
    }

    Result<Insertion> insert_contact(const models::ContactRequest& message, std::int64_t now,
                                     std::optional<StorageQuota> quota) override {
        return sqlite::insert_contact(engine_, message, now, quota);
    }

    Result<std::int64_t> purge_expired(std::int64_t now) override { return sqlite::purge_expired(engine_, now); }

    Result<std::int64_t> purge_old_messages(std::int64_t received_before) override {
        return sqlite::purge_old_messages(engine_, received_before);
    }

    Result<std::vector<StoredReport>> read_reports(std::optional<std::string_view> id, std::size_t limit) override {
        return sqlite::read_reports(engine_, id, limit);
    }

    Result<Resolution> resolve_report(std::string_view id, std::int64_t now, std::string_view actor) override {
        return sqlite::resolve_report(engine_, id, now, actor);
    }

    Result<Takedown> take_down_note(std::string_view id, std::int64_t now, std::string_view actor) override {
        return sqlite::take_down_note(engine_, id, now, actor);
    }

    Result<std::vector<StoredContact>> contact_messages(std::size_t limit) override {
        return sqlite::contact_messages(engine_, limit);
    }

    Result<void> append_audit(const AuditEntry& entry) override { return sqlite::append_audit(engine_, entry); }

    Result<std::vector<AuditEntry>> audit_entries(std::size_t limit) override {
        return sqlite::audit_entries(engine_, limit);
    }

    // Both this and count_notes name aggregate queries (a sum wrapped in ifnull, and a count),
    // which always yield one row; that is why read_integer does not check the row flag.
    Result<std::int64_t> stored_bytes() override { return read_integer(&sqlite::ReadStatements::stored_bytes); }

    Result<std::int64_t> count_notes() override { return read_integer(&sqlite::ReadStatements::note_count); }

    // Ready means a recorded schema version and a file still in place. A successful migrate always
    // leaves one version row, so a missing row fails readiness.
    Result<void> check_ready() override {
        auto reader = engine_.readers.acquire();
        {
            auto use = reader.statements().schema_version.use();
            auto row = use.step();
            if (!row) return propagate(row);
            if (!*row) return fail("The database records no schema version");
        }
        // A deleted or replaced file still answers through the open connections, but nothing
        // written to it would outlive the process.
        auto moved = reader.database().file_has_moved();
        if (!moved) return propagate(moved);
        if (*moved) return fail("The database file was deleted or replaced after the service opened it");
        return {};
    }

private:
    // The one integer a reading statement without parameters yields.
    Result<std::int64_t> read_integer(sqlite::Statement sqlite::ReadStatements::*statement) {
        auto reader = engine_.readers.acquire();
        auto use = (reader.statements().*statement).use();
        auto row = use.step();
        if (!row) return propagate(row);
        return use.integer(0);
    }

    // The one engine that every call shares; it was built from the writing connection and its
    // statements and carries the reader pool.
    sqlite::Engine engine_;
};

}  // namespace

// The order matters. Directories come before the file. The private file is created before SQLite
// opens it, so SQLite opens an existing owner-only file instead of making one itself.
Result<std::unique_ptr<NoteStore>> open_sqlite_store(const SqliteSettings& settings) {
    if (auto created = create_parent_directories(settings.path); !created) {
        return propagate(created);
    }
    if (auto created = sqlite::create_private_database_file(settings.path); !created) {
        return propagate(created);
    }
    auto database = sqlite::open_connection(settings.path);
    if (!database) return propagate(database);
    // Runs before any statement is prepared, because the statements name tables and columns added
    // by later versions, such as retired_notes.removed and audit_log.actor.
    auto migrated = sqlite::migrate(*database, sqlite::current_schema_version, settings.schema_changes);
    if (!migrated) return propagate(migrated);
    auto statements = sqlite::prepare_write_statements(*database);
    if (!statements) return propagate(statements);
    auto store = std::make_unique<SqliteNoteStore>(std::move(*database), std::move(*statements), settings);
    // Readers open after the migration has committed, so each one sees the final schema. A setting
    // of 0 still opens 1 reader, and a setting of 4 opens 4.
    for (std::size_t index = 0; index < std::max<std::size_t>(settings.readers, 1); ++index) {
        auto reader = sqlite::open_reader(settings.path);
        // A reader that fails to open ends the call; the unique_ptr then destroys the store along
        // with the connections opened so far.
        if (!reader) return propagate(reader);
        store->readers().add(std::move(*reader));
    }
    return std::unique_ptr<NoteStore>(std::move(store));
}

}  // namespace quillbox::server
