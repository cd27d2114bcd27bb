#include "postgres_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "schema_steps.hpp"

namespace quillbox::server::postgres {
namespace {

// Version 1. The tables are those of the SQLite store, so that both hold the same things in the same
// shape: notes keep their three base64 texts exactly as received (they were checked to be canonical),
// the sealed content in a table of its own.
//
// The bytes stored, for the storage quota, are spread over 64 counter rows picked by a hash of the
// row's ID: one counter row would be locked by every create and delete until it commits, and the
// instances would queue on it. The total is their sum.
//
// The view of a note is one function call, one round trip: its UPDATE is the claim (expiry and views
// left are in its WHERE, and the row stays locked until the call's transaction ends, so concurrent
// viewers on any instance wait and then see the new count); the last allowed view removes and retires
// the note in the same transaction. A note with no view left that still exists (expired, or viewed up
// before this version removed such notes at once) is retired there too.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE notes (
    id text PRIMARY KEY,
    salt text NOT NULL,
    nonce text NOT NULL,
    content_type text NOT NULL,
    created_at bigint NOT NULL,
    expires_at bigint,
    view_count bigint NOT NULL,
    max_views bigint,
    deletion_token_hash bytea,
    stored_bytes bigint NOT NULL DEFAULT 0
);
CREATE TABLE note_contents (
    id text PRIMARY KEY REFERENCES notes (id) ON DELETE CASCADE,
    encrypted_content text NOT NULL
);
CREATE INDEX notes_by_expiry ON notes (expires_at) WHERE expires_at IS NOT NULL;
CREATE TABLE retired_notes (
    id text PRIMARY KEY,
    retired_at bigint NOT NULL
);
CREATE INDEX retired_notes_by_time ON retired_notes (retired_at);
CREATE TABLE reports (
    id text PRIMARY KEY,
    reason text NOT NULL,
    description text,
    reporter_email text,
    created_at bigint NOT NULL
);
CREATE TABLE report_notes (
    report_id text NOT NULL REFERENCES reports (id),
    position bigint NOT NULL,
    note_id text NOT NULL,
    PRIMARY KEY (report_id, position)
);
CREATE TABLE contact_messages (
    id bigserial PRIMARY KEY,
    name text NOT NULL,
    email text NOT NULL,
    subject text NOT NULL,
    message text NOT NULL,
    created_at bigint NOT NULL
);

CREATE TABLE storage_usage (
    shard integer PRIMARY KEY,
    bytes bigint NOT NULL
);
INSERT INTO storage_usage (shard, bytes) SELECT shard, 0 FROM generate_series(0, 63) AS shard;

CREATE FUNCTION storage_shard(key text) RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT hashtext(key) & 63 $$;

CREATE FUNCTION count_stored_bytes() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_TABLE_NAME = 'notes' AND TG_OP = 'INSERT' THEN
        UPDATE storage_usage SET bytes = bytes + NEW.stored_bytes WHERE shard = storage_shard(NEW.id);
    ELSIF TG_TABLE_NAME = 'notes' THEN
        UPDATE storage_usage SET bytes = bytes - OLD.stored_bytes WHERE shard = storage_shard(OLD.id);
    ELSIF TG_TABLE_NAME = 'reports' THEN
        UPDATE storage_usage SET bytes = bytes + octet_length(NEW.reason) + coalesce(octet_length(NEW.description), 0)
            + coalesce(octet_length(NEW.reporter_email), 0) WHERE shard = storage_shard(NEW.id);
    ELSIF TG_TABLE_NAME = 'report_notes' THEN
        UPDATE storage_usage SET bytes = bytes + octet_length(NEW.note_id) WHERE shard = storage_shard(NEW.report_id);
    ELSE
        UPDATE storage_usage SET bytes = bytes + octet_length(NEW.name) + octet_length(NEW.email)
            + octet_length(NEW.subject) + octet_length(NEW.message) WHERE shard = NEW.id & 63;
    END IF;
    RETURN NULL;
END $$;
CREATE TRIGGER notes_counted AFTER INSERT OR DELETE ON notes FOR EACH ROW EXECUTE FUNCTION count_stored_bytes();
CREATE TRIGGER reports_counted AFTER INSERT ON reports FOR EACH ROW EXECUTE FUNCTION count_stored_bytes();
CREATE TRIGGER report_notes_counted AFTER INSERT ON report_notes FOR EACH ROW EXECUTE FUNCTION count_stored_bytes();
CREATE TRIGGER contact_messages_counted AFTER INSERT ON contact_messages FOR EACH ROW EXECUTE FUNCTION count_stored_bytes();

CREATE FUNCTION retire_note(note_id text, now bigint) RETURNS void LANGUAGE sql AS $$
    INSERT INTO retired_notes (id, retired_at) VALUES (note_id, now)
    ON CONFLICT (id) DO UPDATE SET retired_at = EXCLUDED.retired_at
$$;

CREATE FUNCTION view_note(note_id text, now bigint)
RETURNS TABLE (outcome text, encrypted_content text, salt text, nonce text, content_type text, created_at bigint,
               expires_at bigint, view_count bigint, max_views bigint, deletable boolean)
LANGUAGE plpgsql AS $$
DECLARE
    claimed notes%ROWTYPE;
BEGIN
    UPDATE notes AS n SET view_count = n.view_count + 1
    WHERE n.id = note_id AND (n.expires_at IS NULL OR n.expires_at > now)
      AND (n.max_views IS NULL OR n.view_count < n.max_views)
    RETURNING n.* INTO claimed;
    IF FOUND THEN
        RETURN QUERY SELECT 'viewed', c.encrypted_content, claimed.salt, claimed.nonce, claimed.content_type,
            claimed.created_at, claimed.expires_at, claimed.view_count, claimed.max_views,
            claimed.deletion_token_hash IS NOT NULL
        FROM note_contents AS c WHERE c.id = note_id;
        IF claimed.max_views IS NOT NULL AND claimed.view_count >= claimed.max_views THEN
            DELETE FROM notes AS n WHERE n.id = note_id;
            PERFORM retire_note(note_id, now);
        END IF;
        RETURN;
    END IF;
    -- No view left: the note expired or was viewed up, or it is not stored.
    DELETE FROM notes AS n WHERE n.id = note_id
      AND ((n.expires_at IS NOT NULL AND n.expires_at <= now) OR (n.max_views IS NOT NULL AND n.view_count >= n.max_views));
    IF FOUND THEN
        PERFORM retire_note(note_id, now);
        RETURN QUERY SELECT 'gone', NULL::text, NULL::text, NULL::text, NULL::text, NULL::bigint, NULL::bigint,
            NULL::bigint, NULL::bigint, NULL::boolean;
        RETURN;
    END IF;
    RETURN QUERY SELECT CASE WHEN EXISTS (SELECT 1 FROM retired_notes AS r WHERE r.id = note_id) THEN 'gone' ELSE 'not found' END,
        NULL::text, NULL::text, NULL::text, NULL::text, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::boolean;
END $$;
)sql";

// Version 2: the moderators' tools, as in the SQLite store's version 3. A retired ID remembers whether
// the moderators took its note down, so that it answers "removed" rather than "gone" (the view
// function says so); a report remembers when it was resolved; the audit log keeps what moderators did
// (time, action, target: never a report's text). Reports and contact messages are now forgotten after
// a retention period: a report takes its note IDs with it, and what goes is uncounted from the stored
// bytes.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE retired_notes ADD COLUMN removed boolean NOT NULL DEFAULT false;
ALTER TABLE reports ADD COLUMN resolved_at bigint;
CREATE INDEX reports_by_time ON reports (created_at);
CREATE INDEX open_reports_by_time ON reports (created_at) WHERE resolved_at IS NULL;
CREATE INDEX contact_messages_by_time ON contact_messages (created_at);
CREATE TABLE audit_log (
    id bigserial PRIMARY KEY,
    at bigint NOT NULL,
    action text NOT NULL,
    target text NOT NULL
);
ALTER TABLE report_notes DROP CONSTRAINT report_notes_report_id_fkey,
    ADD CONSTRAINT report_notes_report_id_fkey FOREIGN KEY (report_id) REFERENCES reports (id) ON DELETE CASCADE;

CREATE OR REPLACE FUNCTION count_stored_bytes() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    sign integer := CASE WHEN TG_OP = 'DELETE' THEN -1 ELSE 1 END;
    target record := CASE WHEN TG_OP = 'DELETE' THEN OLD ELSE NEW END;
BEGIN
    IF TG_TABLE_NAME = 'notes' THEN
        UPDATE storage_usage SET bytes = bytes + sign * target.stored_bytes WHERE shard = storage_shard(target.id);
    ELSIF TG_TABLE_NAME = 'reports' THEN
        UPDATE storage_usage SET bytes = bytes + sign * (octet_length(target.reason)
            + coalesce(octet_length(target.description), 0) + coalesce(octet_length(target.reporter_email), 0))
        WHERE shard = storage_shard(target.id);
    ELSIF TG_TABLE_NAME = 'report_notes' THEN
        UPDATE storage_usage SET bytes = bytes + sign * octet_length(target.note_id) WHERE shard = storage_shard(target.report_id);
    ELSE
        UPDATE storage_usage SET bytes = bytes + sign * (octet_length(target.name) + octet_length(target.email)
            + octet_length(target.subject) + octet_length(target.message)) WHERE shard = target.id & 63;
    END IF;
    RETURN NULL;
END $$;
DROP TRIGGER reports_counted ON reports;
DROP TRIGGER report_notes_counted ON report_notes;
DROP TRIGGER contact_messages_counted ON contact_messages;
CREATE TRIGGER reports_counted AFTER INSERT OR DELETE ON reports FOR EACH ROW EXECUTE FUNCTION count_stored_bytes();
CREATE TRIGGER report_notes_counted AFTER INSERT OR DELETE ON report_notes FOR EACH ROW EXECUTE FUNCTION count_stored_bytes();
CREATE TRIGGER contact_messages_counted AFTER INSERT OR DELETE ON contact_messages FOR EACH ROW EXECUTE FUNCTION count_stored_bytes();

-- What a note ID that names no stored note answers.
CREATE FUNCTION absent_note(note_id text) RETURNS text LANGUAGE sql STABLE AS $$
    SELECT coalesce((SELECT CASE WHEN r.removed THEN 'removed' ELSE 'gone' END FROM retired_notes AS r WHERE r.id = note_id),
                    'not found')
$$;

CREATE OR REPLACE FUNCTION view_note(note_id text, now bigint)
RETURNS TABLE (outcome text, encrypted_content text, salt text, nonce text, content_type text, created_at bigint,
               expires_at bigint, view_count bigint, max_views bigint, deletable boolean)
LANGUAGE plpgsql AS $$
DECLARE
    claimed notes%ROWTYPE;
BEGIN
    UPDATE notes AS n SET view_count = n.view_count + 1
    WHERE n.id = note_id AND (n.expires_at IS NULL OR n.expires_at > now)
      AND (n.max_views IS NULL OR n.view_count < n.max_views)
    RETURNING n.* INTO claimed;
    IF FOUND THEN
        RETURN QUERY SELECT 'viewed', c.encrypted_content, claimed.salt, claimed.nonce, claimed.content_type,
            claimed.created_at, claimed.expires_at, claimed.view_count, claimed.max_views,
            claimed.deletion_token_hash IS NOT NULL
        FROM note_contents AS c WHERE c.id = note_id;
        IF claimed.max_views IS NOT NULL AND claimed.view_count >= claimed.max_views THEN
            DELETE FROM notes AS n WHERE n.id = note_id;
            PERFORM retire_note(note_id, now);
        END IF;
        RETURN;
    END IF;
    -- No view left: the note expired or was viewed up, or it is not stored.
    DELETE FROM notes AS n WHERE n.id = note_id
      AND ((n.expires_at IS NOT NULL AND n.expires_at <= now) OR (n.max_views IS NOT NULL AND n.view_count >= n.max_views));
    IF FOUND THEN
        PERFORM retire_note(note_id, now);
    END IF;
    RETURN QUERY SELECT absent_note(note_id), NULL::text, NULL::text, NULL::text, NULL::text, NULL::bigint, NULL::bigint,
        NULL::bigint, NULL::bigint, NULL::boolean;
END $$;
)sql";

// Version 3: the audit log says who acted (a moderator's login name, or the name given with --actor);
// entries written before say nothing.
constexpr const char* kVersion3 = R"sql(
ALTER TABLE audit_log ADD COLUMN actor text NOT NULL DEFAULT '';
)sql";

// Index i leads from version i to version i + 1.
constexpr const char* kMigrations[] = {kVersion1, kVersion2, kVersion3};
static_assert(std::size(kMigrations) == current_schema_version);

// Every instance takes this lock before it looks at the schema; it is released when the transaction ends.
const StatementText kLockSchema{"lock_schema", "SELECT pg_advisory_xact_lock(7383950491232398712)", {}};
const StatementText kReadVersion{"read_version", "SELECT version FROM schema_version", {}};
const StatementText kRecordVersion{"record_version", "INSERT INTO schema_version (version) VALUES ($1)", {Type::BigInt}};
// Where the schema's tables go, and whether the role may create tables there. Since PostgreSQL 15 only
// the database's owner may create in the schema public unless granted, which a plain CREATE DATABASE
// by another role leaves out.
const StatementText kCreationRights{
    "creation_rights",
    "SELECT current_user::text, current_database()::text, coalesce(current_schema()::text, ''), "
    "coalesce(has_schema_privilege(current_schema(), 'CREATE'), false)",
    {},
    Effect::Reads};

Result<int> recorded_version(Connection& connection) {
    if (auto prepared = connection.prepare(kReadVersion); !prepared) return propagate(prepared);
    auto rows = connection.run(kReadVersion, {});
    if (!rows) return propagate(rows);
    return rows->count() == 0 ? 0 : static_cast<int>(rows->integer(0, 0));
}

// Whether the role may create tables where the schema goes, read before the schema steps run: once one
// has failed, the transaction answers nothing more.
struct CreationRights {
    std::string role;
    std::string database;
    // Empty when the role's search_path names no schema that exists.
    std::string schema;
    bool may_create = false;
};

Result<CreationRights> creation_rights(Connection& connection) {
    if (auto prepared = connection.prepare(kCreationRights); !prepared) return propagate(prepared);
    auto rows = connection.run(kCreationRights, {});
    if (!rows) return propagate(rows);
    return CreationRights{rows->text(0, 0), rows->text(0, 1), rows->text(0, 2), rows->boolean(0, 3)};
}

// A failed schema step, led by the right the role lacks when it may not create tables: the server's own
// message names the schema but neither the role nor the remedy.
std::unexpected<Error> explained_by_rights(Error failure, const CreationRights& rights) {
    if (rights.may_create) return std::unexpected(std::move(failure));
    if (rights.schema.empty()) {
        return std::unexpected(Error(fmt::format("The role {} has no schema to create tables in: its search_path names no "
                                                 "schema of the database {} that exists",
                                                 rights.role, rights.database),
                                     std::move(failure)));
    }
    return std::unexpected(Error(fmt::format("The role {0} lacks the CREATE right on the schema {1} of the database {2}, "
                                             "which creating the service's tables needs: make the role the database's "
                                             "owner (CREATE DATABASE {2} OWNER {0}, or ALTER DATABASE {2} OWNER TO {0}), "
                                             "or GRANT CREATE ON SCHEMA {1} TO {0}",
                                             rights.role, rights.schema, rights.database),
                                 std::move(failure)));
}

Result<void> upgrade(Connection& connection, int target_version, SchemaChanges changes) {
    if (auto prepared = connection.prepare(kLockSchema); !prepared) return prepared;
    if (auto locked = connection.run(kLockSchema, {}); !locked) return propagate(locked);
    auto rights = creation_rights(connection);
    if (!rights) return propagate(rights);
    if (auto created = connection.execute("CREATE TABLE IF NOT EXISTS schema_version (version bigint NOT NULL)"); !created) {
        return explained_by_rights(
            Error("Failed to create the table schema_version, which records the schema's version", std::move(created.error())),
            *rights);
    }
    auto version = recorded_version(connection);
    if (!version) return propagate(version);
    // A refusal rolls the transaction back, the version table created above with it.
    bool step_failed = false;
    auto upgraded = apply_schema_steps(*version, target_version, current_schema_version, changes, [&](int step) {
        auto applied = connection.execute(kMigrations[step]);
        step_failed = !applied;
        return applied;
    });
    if (!upgraded) return step_failed ? explained_by_rights(std::move(upgraded.error()), *rights) : upgraded;
    if (auto cleared = connection.execute("DELETE FROM schema_version"); !cleared) return cleared;
    if (auto prepared = connection.prepare(kRecordVersion); !prepared) return prepared;
    // Written even when nothing changed: the commit proves that the database can be written, so that a
    // service that could not store anything never starts.
    if (auto recorded = connection.run(kRecordVersion, Parameters().integer(std::max(*version, target_version))); !recorded) {
        return propagate(recorded);
    }
    return {};
}

}  // namespace

Result<void> migrate(Connection& connection, int target_version, SchemaChanges changes) {
    if (auto begun = connection.execute("BEGIN"); !begun) return begun;
    auto upgraded = upgrade(connection, target_version, changes);
    if (!upgraded) {
        (void)connection.execute("ROLLBACK");
        return upgraded;
    }
    if (auto committed = connection.execute("COMMIT"); !committed) return committed;
    // The statements prepared here are not needed again on this connection.
    return connection.deallocate_all();
}

}  // namespace quillbox::server::postgres
