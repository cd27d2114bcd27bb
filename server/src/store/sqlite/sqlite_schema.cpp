#include "sqlite_schema.hpp"

#include <algorithm>
#include <utility>

#include "schema_steps.hpp"

namespace quillbox::server::sqlite {
namespace {

// Version 1, the first released schema, which kept no version number. Notes keep the three base64
// texts exactly as received: they were checked to be canonical standard base64, so sending them back
// unchanged is the same as re-encoding the bytes. The sealed content lives in a table of its own
// because SQLite rewrites a whole row on every update: counting a view of a 64 MiB note must not
// rewrite (and sync) 64 MiB.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS notes (
    id TEXT PRIMARY KEY NOT NULL,
    salt TEXT NOT NULL,
    nonce TEXT NOT NULL,
    content_type TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER,
    view_count INTEGER NOT NULL,
    max_views INTEGER,
    deletion_token_hash BLOB
);
CREATE TABLE IF NOT EXISTS note_contents (
    id TEXT PRIMARY KEY NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
    encrypted_content TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS notes_by_expiry ON notes (expires_at) WHERE expires_at IS NOT NULL;
CREATE TABLE IF NOT EXISTS retired_notes (
    id TEXT PRIMARY KEY NOT NULL,
    retired_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS retired_notes_by_time ON retired_notes (retired_at);
CREATE TABLE IF NOT EXISTS reports (
    id TEXT PRIMARY KEY NOT NULL,
    reason TEXT NOT NULL,
    description TEXT,
    reporter_email TEXT,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS report_notes (
    report_id TEXT NOT NULL REFERENCES reports (id),
    position INTEGER NOT NULL,
    note_id TEXT NOT NULL,
    PRIMARY KEY (report_id, position)
);
CREATE TABLE IF NOT EXISTS contact_messages (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    email TEXT NOT NULL,
    subject TEXT NOT NULL,
    message TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
)sql";

// Version 2: the bytes stored, for the storage quota. One counter row would be written by every create
// and delete and, with several service instances on one database, become the row they all wait for;
// so the count is spread over 16 rows picked by the first character of the ID (random for notes and
// reports), and the total is their sum. Triggers keep the rows true on every path that stores or
// removes something; a note's size is kept on its small row so that removing it need not read its
// content.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE notes ADD COLUMN stored_bytes INTEGER NOT NULL DEFAULT 0;
UPDATE notes SET stored_bytes = length(CAST(salt AS BLOB)) + length(CAST(nonce AS BLOB))
    + (SELECT length(CAST(encrypted_content AS BLOB)) FROM note_contents WHERE note_contents.id = notes.id);

CREATE TABLE storage_usage (
    shard INTEGER PRIMARY KEY NOT NULL,
    bytes INTEGER NOT NULL
);
WITH RECURSIVE shards (shard) AS (SELECT 0 UNION ALL SELECT shard + 1 FROM shards WHERE shard < 15)
INSERT INTO storage_usage (shard, bytes) SELECT shard, 0 FROM shards;

CREATE TRIGGER notes_counted AFTER INSERT ON notes BEGIN
    UPDATE storage_usage SET bytes = bytes + NEW.stored_bytes WHERE shard = ifnull(unicode(NEW.id), 0) % 16;
END;
CREATE TRIGGER notes_uncounted AFTER DELETE ON notes BEGIN
    UPDATE storage_usage SET bytes = bytes - OLD.stored_bytes WHERE shard = ifnull(unicode(OLD.id), 0) % 16;
END;
CREATE TRIGGER reports_counted AFTER INSERT ON reports BEGIN
    UPDATE storage_usage SET bytes = bytes + length(CAST(NEW.reason AS BLOB))
        + ifnull(length(CAST(NEW.description AS BLOB)), 0) + ifnull(length(CAST(NEW.reporter_email AS BLOB)), 0)
    WHERE shard = ifnull(unicode(NEW.id), 0) % 16;
END;
CREATE TRIGGER report_notes_counted AFTER INSERT ON report_notes BEGIN
    UPDATE storage_usage SET bytes = bytes + length(CAST(NEW.note_id AS BLOB))
    WHERE shard = ifnull(unicode(NEW.report_id), 0) % 16;
END;
CREATE TRIGGER contact_messages_counted AFTER INSERT ON contact_messages BEGIN
    UPDATE storage_usage SET bytes = bytes + length(CAST(NEW.name AS BLOB)) + length(CAST(NEW.email AS BLOB))
        + length(CAST(NEW.subject AS BLOB)) + length(CAST(NEW.message AS BLOB))
    WHERE shard = NEW.id % 16;
END;

UPDATE storage_usage SET bytes =
    (SELECT total(stored_bytes) FROM notes WHERE ifnull(unicode(id), 0) % 16 = shard)
    + (SELECT total(length(CAST(reason AS BLOB)) + ifnull(length(CAST(description AS BLOB)), 0)
                    + ifnull(length(CAST(reporter_email AS BLOB)), 0))
       FROM reports WHERE ifnull(unicode(id), 0) % 16 = shard)
    + (SELECT total(length(CAST(note_id AS BLOB))) FROM report_notes WHERE ifnull(unicode(report_id), 0) % 16 = shard)
    + (SELECT total(length(CAST(name AS BLOB)) + length(CAST(email AS BLOB)) + length(CAST(subject AS BLOB))
                    + length(CAST(message AS BLOB)))
       FROM contact_messages WHERE id % 16 = shard);
)sql";

// Version 3: the moderators' tools. A retired ID remembers whether the moderators took its note down,
// so that it answers "removed" rather than "gone"; a report remembers when it was resolved; the audit
// log keeps what moderators did (time, action, target: never a report's text). Reports and contact
// messages are now forgotten after a retention period (they may hold note passwords): their rows are
// uncounted from the stored bytes as they go, and a report takes its note IDs with it.
constexpr const char* kVersion3 = R"sql(
ALTER TABLE retired_notes ADD COLUMN removed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN resolved_at INTEGER;
CREATE INDEX reports_by_time ON reports (created_at);
CREATE INDEX open_reports_by_time ON reports (created_at) WHERE resolved_at IS NULL;
CREATE INDEX contact_messages_by_time ON contact_messages (created_at);
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY,
    at INTEGER NOT NULL,
    action TEXT NOT NULL,
    target TEXT NOT NULL
);

CREATE TRIGGER reports_forget_notes BEFORE DELETE ON reports BEGIN
    DELETE FROM report_notes WHERE report_id = OLD.id;
END;
CREATE TRIGGER reports_uncounted AFTER DELETE ON reports BEGIN
    UPDATE storage_usage SET bytes = bytes - length(CAST(OLD.reason AS BLOB))
        - ifnull(length(CAST(OLD.description AS BLOB)), 0) - ifnull(length(CAST(OLD.reporter_email AS BLOB)), 0)
    WHERE shard = ifnull(unicode(OLD.id), 0) % 16;
END;
CREATE TRIGGER report_notes_uncounted AFTER DELETE ON report_notes BEGIN
    UPDATE storage_usage SET bytes = bytes - length(CAST(OLD.note_id AS BLOB))
    WHERE shard = ifnull(unicode(OLD.report_id), 0) % 16;
END;
CREATE TRIGGER contact_messages_uncounted AFTER DELETE ON contact_messages BEGIN
    UPDATE storage_usage SET bytes = bytes - length(CAST(OLD.name AS BLOB)) - length(CAST(OLD.email AS BLOB))
        - length(CAST(OLD.subject AS BLOB)) - length(CAST(OLD.message AS BLOB))
    WHERE shard = OLD.id % 16;
END;
)sql";

// Version 4: the audit log says who acted (a moderator's login name, or the name given with --actor);
// entries written before say nothing.
constexpr const char* kVersion4 = R"sql(
ALTER TABLE audit_log ADD COLUMN actor TEXT NOT NULL DEFAULT '';
)sql";

// Index i leads from version i to version i + 1.
constexpr const char* kMigrations[] = {kVersion1, kVersion2, kVersion3, kVersion4};
static_assert(std::size(kMigrations) == current_schema_version);

Result<bool> has_row(Database& database, const char* sql) {
    auto statement = database.prepare(sql);
    if (!statement) return propagate(statement);
    return statement->use().step();
}

// The version recorded in the database. The first release recorded none: a database with its notes
// table is version 1, an empty one is new (0), and one with other tables belongs to another program.
Result<int> recorded_version(Database& database) {
    auto statement = database.prepare("SELECT version FROM schema_version");
    if (!statement) return propagate(statement);
    auto use = statement->use();
    auto found = use.step();
    if (!found) return propagate(found);
    if (*found) return static_cast<int>(use.integer(0));
    auto released = has_row(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'notes'");
    if (!released) return propagate(released);
    if (*released) return 1;
    auto foreign = has_row(database, "SELECT 1 FROM sqlite_master WHERE name != 'schema_version'");
    if (!foreign) return propagate(foreign);
    if (*foreign) return fail("The database holds tables of another program, not of quillbox-server");
    return 0;
}

Result<void> record_version(Database& database, int version) {
    if (auto cleared = database.execute("DELETE FROM schema_version"); !cleared) return cleared;
    auto statement = database.prepare("INSERT INTO schema_version (version) VALUES (?1)");
    if (!statement) return propagate(statement);
    return statement->use().bind(1, std::int64_t{version}).run();
}

}  // namespace

Result<void> migrate(Database& database, int target_version, SchemaChanges changes) {
    // The write lock first: two services starting on one database upgrade it one after the other.
    auto transaction = Transaction::begin(database);
    if (!transaction) return propagate(transaction);
    if (auto created = database.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        !created) {
        return created;
    }
    auto version = recorded_version(database);
    if (!version) return propagate(version);
    // A refusal rolls the transaction back, the version table created above with it.
    auto upgraded = apply_schema_steps(*version, target_version, current_schema_version, changes,
                                       [&database](int step) { return database.execute(kMigrations[step]); });
    if (!upgraded) return upgraded;
    // Written even when nothing changed: the commit proves that the database can be written, so that a
    // service that could not store anything never starts.
    if (auto recorded = record_version(database, std::max(*version, target_version)); !recorded) return recorded;
    return transaction->commit();
}

}  // namespace quillbox::server::sqlite
