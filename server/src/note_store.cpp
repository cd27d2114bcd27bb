#include "note_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "sqlite.hpp"

namespace quillbox::server {
namespace {

// Notes keep the three base64 texts exactly as received: they were checked to be canonical standard
// base64, so sending them back unchanged is the same as re-encoding the bytes. The sealed content
// lives in a table of its own because SQLite rewrites a whole row on every update: counting a view of
// a 64 MiB note must not rewrite (and sync) 64 MiB.
constexpr const char* kSchema = R"sql(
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

// Applied on every open. WAL lets readers run beside the writer; synchronous=FULL syncs the WAL on
// every commit, so an acknowledged note survives a crash of the process and of the machine.
constexpr const char* kSettings = R"sql(
PRAGMA synchronous = FULL;
PRAGMA busy_timeout = 5000;
PRAGMA foreign_keys = ON;
PRAGMA journal_size_limit = 67108864;
)sql";

// Lets a duplicate ID come back as IdTaken instead of an error; only a primary-key or unique clash
// counts, and any other failing constraint still surfaces as an error.
bool is_unique_violation(int code) {
    return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
}

// Compares the stored text with the wire form of each known type. A text matching neither fails
// with the text in the message rather than falling back to some type.
Result<models::ContentType> content_type_from_column(const std::string& text) {
    for (auto type : {models::ContentType::Markdown, models::ContentType::Plaintext}) {
        if (text == models::to_wire(type)) return type;
    }
    return fail(fmt::format("Stored note has an unknown content type \"{}\"", text));
}

// Clamps instead of truncating: a stored 3'000'000'000 becomes 2'147'483'647 rather than wrapping
// to a negative count.
std::int32_t saturate_to_int32(std::int64_t value) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// One prepared statement per query, filled at open from kStatementTexts and reused for the store's
// lifetime. Only the thread holding State's mutex uses them.
struct Statements {
    sqlite::Statement insert_note;
    sqlite::Statement insert_content;
    sqlite::Statement select_note;
    sqlite::Statement is_retired;
    sqlite::Statement select_status;
    sqlite::Statement count_view;
    sqlite::Statement retire_note;
    sqlite::Statement delete_note;
    sqlite::Statement select_token_hash;
    sqlite::Statement insert_report;
    sqlite::Statement insert_report_note;
    sqlite::Statement insert_contact;
    sqlite::Statement retire_expired;
    sqlite::Statement delete_expired;
    sqlite::Statement forget_retired;
};

using StatementText = std::pair<sqlite::Statement Statements::*, const char*>;

// insert_note uses INSERT … SELECT … WHERE NOT EXISTS, so a retired ID inserts zero rows instead
// of failing. The retiring statements use INSERT OR REPLACE, so retiring an ID already retired
// only moves its retired_at.
const StatementText kStatementTexts[] = {
    {&Statements::insert_note,
     "INSERT INTO notes (id, salt, nonce, content_type, created_at, expires_at, view_count, max_views,"
     " deletion_token_hash)"
     " SELECT ?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8"
     " WHERE NOT EXISTS (SELECT 1 FROM retired_notes WHERE id = ?1)"},
    {&Statements::insert_content, "INSERT INTO note_contents (id, encrypted_content) VALUES (?1, ?2)"},
    {&Statements::select_note,
     "SELECT encrypted_content, salt, nonce, content_type, created_at, expires_at, view_count, max_views,"
     " deletion_token_hash IS NOT NULL FROM notes JOIN note_contents USING (id) WHERE id = ?1"},
    {&Statements::is_retired, "SELECT 1 FROM retired_notes WHERE id = ?1"},
    {&Statements::select_status, "SELECT view_count, max_views, expires_at, salt FROM notes WHERE id = ?1"},
    {&Statements::count_view, "UPDATE notes SET view_count = view_count + 1 WHERE id = ?1"},
    {&Statements::retire_note, "INSERT OR REPLACE INTO retired_notes (id, retired_at) VALUES (?1, ?2)"},
    {&Statements::delete_note, "DELETE FROM notes WHERE id = ?1"},
    {&Statements::select_token_hash, "SELECT deletion_token_hash FROM notes WHERE id = ?1"},
    {&Statements::insert_report,
     "INSERT INTO reports (id, reason, description, reporter_email, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"},
    {&Statements::insert_report_note, "INSERT INTO report_notes (report_id, position, note_id) VALUES (?1, ?2, ?3)"},
    {&Statements::insert_contact,
     "INSERT INTO contact_messages (name, email, subject, message, created_at) VALUES (?1, ?2, ?3, ?4, ?5)"},
    {&Statements::retire_expired,
     "INSERT OR REPLACE INTO retired_notes (id, retired_at)"
     " SELECT id, ?1 FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1"},
    {&Statements::delete_expired, "DELETE FROM notes WHERE expires_at IS NOT NULL AND expires_at <= ?1"},
    {&Statements::forget_retired, "DELETE FROM retired_notes WHERE retired_at <= ?1"},
};

// Prepares in table order and stops at the first failure, returning that error. A member missing
// from kStatementTexts would stay default-constructed.
Result<Statements> prepare_statements(sqlite::Database& database) {
    Statements statements;
    for (const auto& [member, sql] : kStatementTexts) {
        auto statement = database.prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        statements.*member = std::move(*statement);
    }
    return statements;
}

Result<void> configure(sqlite::Database& database) {
    auto mode = database.pragma_text("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (*mode != "wal") return fail(fmt::format("The database cannot use WAL mode (journal mode is \"{}\")", *mode));
    if (auto set = database.execute(kSettings); !set) return set;
    return database.execute(kSchema);
}

}  // namespace

// One connection behind one mutex: every operation writes (a view counts) and SQLite admits one
// writer at a time anyway. A connection per worker thread measured no faster; it would only add
// SQLITE_BUSY waits and a set of prepared statements per thread.
struct NoteStore::State {
    std::mutex mutex;
    sqlite::Database database;
    Statements statements;

    // views_before is the stored count before the current view; view_note sets note.view_count
    // from it.
    struct StoredNote {
        // Everything but the image token; `view_count` still to be set.
        models::NoteResponse note;
        std::int64_t views_before = 0;
    };

    // The JOIN means a notes row without its note_contents row reads as not found. Column 8 is the
    // expression deletion_token_hash IS NOT NULL, which gives deletable without reading the hash.
    // Returns nullopt, not an error, when no row matches.
    Result<std::optional<StoredNote>> load(std::string_view id) {
        auto select = statements.select_note.use();
        select.bind(1, id);
        auto found = select.step();
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::nullopt;
        auto content_type = content_type_from_column(select.text(3));
        if (!content_type) return std::unexpected(std::move(content_type.error()));
        const auto max_views = select.optional_integer(7);
        return StoredNote{
            .note =
                {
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
                    .deletable = select.integer(8) != 0,
                },
            .views_before = select.integer(6),
        };
    }

    // Deleting the notes row also removes its content through ON DELETE CASCADE, since
    // foreign_keys is on. The caller holds the mutex and an open transaction, so the delete and
    // the ID record commit together or not at all.
    Result<void> retire(std::string_view id, std::int64_t now) {
        if (auto done = statements.delete_note.use().bind(1, id).run(); !done) return done;
        return statements.retire_note.use().bind(1, id).bind(2, now).run();
    }
};

NoteStore::NoteStore(std::unique_ptr<State> state) : state_(std::move(state)) {}
NoteStore::NoteStore(NoteStore&&) noexcept = default;
NoteStore& NoteStore::operator=(NoteStore&&) noexcept = default;
NoteStore::~NoteStore() = default;

Result<NoteStore> NoteStore::open(const std::string& path) {
    auto database = sqlite::Database::open(path);
    if (!database) return std::unexpected(std::move(database.error()));
    if (auto configured = configure(*database); !configured) return std::unexpected(std::move(configured.error()));
    auto statements = prepare_statements(*database);
    if (!statements) return std::unexpected(std::move(statements.error()));
    return NoteStore(std::unique_ptr<State>(new State{{}, std::move(*database), std::move(*statements)}));
}

// The notes row goes in before note_contents because the content's id references it. An early
// return for IdTaken or an error leaves the transaction uncommitted.
Result<Insertion> NoteStore::insert_note(const NewNote& note) {
    std::lock_guard lock(state_->mutex);
    auto& statements = state_->statements;
    auto transaction = sqlite::Transaction::begin(state_->database);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    {
        auto use = statements.insert_note.use();
        use.bind(1, note.id)
            .bind(2, note.content.salt)
            .bind(3, note.content.nonce)
            .bind(4, models::to_wire(note.content.content_type))
            .bind(5, note.created_at)
            .bind(6, note.expires_at)
            .bind(7, note.content.max_views ? std::optional<std::int64_t>(*note.content.max_views) : std::nullopt);
        // A note without a token keeps NULL here, which delete_note later answers with WrongToken.
        if (note.deletion_token_hash) {
            use.bind(8, std::span<const std::uint8_t>(*note.deletion_token_hash));
        } else {
            use.bind_null(8);
        }
        if (auto done = use.run(); !done) {
            if (is_unique_violation(state_->database.last_error_code())) return Insertion::IdTaken;
            return std::unexpected(std::move(done.error()));
        }
        if (use.changes() == 0) return Insertion::IdTaken;  // a retired note's ID
    }
    auto content = statements.insert_content.use().bind(1, note.id).bind(2, note.content.encrypted_content).run();
    if (!content) return std::unexpected(std::move(content.error()));
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return Insertion::Stored;
}

// Loading, deciding and counting happen in one transaction under the mutex, so two concurrent
// views cannot both take a note's last allowed view.
Result<ViewOutcome> NoteStore::view_note(std::string_view id, std::int64_t now) {
    std::lock_guard lock(state_->mutex);
    auto transaction = sqlite::Transaction::begin(state_->database);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto stored = state_->load(id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // No row in notes: retired_notes tells a retired ID (Gone) from one never stored (NotFound).
    // Nothing changed, so nothing is committed.
    if (!*stored) {
        auto retired = state_->statements.is_retired.use().bind(1, id).step();
        if (!retired) return std::unexpected(std::move(retired.error()));
        return *retired ? ViewOutcome(Absence::Gone) : ViewOutcome(Absence::NotFound);
    }

    // With max_views 3, views_before 3 is used up: the note is retired and answers Gone. An
    // expires_at equal to now already counts as expired.
    auto& [note, views_before] = **stored;
    const bool expired = note.expires_at && *note.expires_at <= now;
    const bool used_up = note.max_views && views_before >= *note.max_views;
    if (expired || used_up) {
        if (auto retired = state_->retire(id, now); !retired) return std::unexpected(std::move(retired.error()));
        if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
        return ViewOutcome(Absence::Gone);
    }

    // With max_views 3 and views_before 2, the response shows view_count 3. Since 3 >= 3, the note
    // is retired instead of counted, and this last view still returns the content.
    note.view_count = saturate_to_int32(views_before + 1);
    const bool last_allowed_view = note.max_views && views_before + 1 >= *note.max_views;
    auto counted = last_allowed_view ? state_->retire(id, now) : state_->statements.count_view.use().bind(1, id).run();
    if (!counted) return std::unexpected(std::move(counted.error()));
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return ViewOutcome(std::move(note));
}

// A single read without a transaction, and it never retires anything. An expired or used-up note
// answers Gone here but keeps its row until a view or purge_expired retires it.
Result<StatusOutcome> NoteStore::note_status(std::string_view id, std::int64_t now) {
    std::lock_guard lock(state_->mutex);
    auto select = state_->statements.select_status.use();
    select.bind(1, id);
    auto found = select.step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
        auto retired = state_->statements.is_retired.use().bind(1, id).step();
        if (!retired) return std::unexpected(std::move(retired.error()));
        return *retired ? StatusOutcome(Absence::Gone) : StatusOutcome(Absence::NotFound);
    }
    const std::int64_t views = select.integer(0);
    const auto max_views = select.optional_integer(1);
    const auto expires_at = select.optional_integer(2);
    if ((expires_at && *expires_at <= now) || (max_views && views >= *max_views)) return StatusOutcome(Absence::Gone);
    // For max_views 5 with 2 views counted, remaining_views is 3; a note without a limit reports
    // none.
    return StatusOutcome(NoteStatus{
        .remaining_views = max_views ? std::optional(*max_views - views) : std::nullopt,
        .expires_at = expires_at,
        .salt = select.text(3),
    });
}

// Only the notes table is consulted, so a retired ID answers NotFound here, not Gone. The hash
// check and the delete share one transaction.
Result<Deletion> NoteStore::delete_note(std::string_view id, const TokenHash& offered) {
    std::lock_guard lock(state_->mutex);
    auto& statements = state_->statements;
    auto transaction = sqlite::Transaction::begin(state_->database);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    {
        auto select = statements.select_token_hash.use();
        select.bind(1, id);
        auto found = select.step();
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return Deletion::NotFound;
        // same_hash receives the stored blob and the offered hash; a NULL hash means the note has
        // no token, and nothing can match it.
        if (select.is_null(0) || !same_hash(select.blob(0), offered)) return Deletion::WrongToken;
    }
    // Unlike retire, this does not record the ID in retired_notes, so after a deletion the ID
    // answers NotFound and can be used again.
    if (auto deleted = statements.delete_note.use().bind(1, id).run(); !deleted) {
        return std::unexpected(std::move(deleted.error()));
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return Deletion::Deleted;
}

// The reports row goes in first because report_notes.report_id references it. A duplicate report
// ID returns IdTaken before any note ID is written.
Result<Insertion> NoteStore::insert_report(std::string_view id, const models::AbuseReportRequest& report,
                                           std::int64_t now) {
    std::lock_guard lock(state_->mutex);
    auto& statements = state_->statements;
    auto transaction = sqlite::Transaction::begin(state_->database);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    {
        auto use = statements.insert_report.use();
        use.bind(1, id).bind(2, report.reason).bind(5, now);
        report.description ? use.bind(3, *report.description) : use.bind_null(3);
        report.reporter_email ? use.bind(4, *report.reporter_email) : use.bind_null(4);
        if (auto done = use.run(); !done) {
            if (is_unique_violation(state_->database.last_error_code())) return Insertion::IdTaken;
            return std::unexpected(std::move(done.error()));
        }
    }
    // Positions count 0, 1, 2… in the order note_ids gives, which keeps each (report_id, position)
    // key distinct. The same note ID may appear twice, and IDs are not checked against notes.
    std::int64_t position = 0;
    for (const auto& note_id : report.note_ids) {
        auto done = statements.insert_report_note.use().bind(1, id).bind(2, position++).bind(3, note_id).run();
        if (!done) return std::unexpected(std::move(done.error()));
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return Insertion::Stored;
}

// One statement, so no explicit transaction; SQLite assigns the INTEGER PRIMARY KEY id.
Result<void> NoteStore::insert_contact(const models::ContactRequest& message, std::int64_t now) {
    std::lock_guard lock(state_->mutex);
    return state_->statements.insert_contact.use()
        .bind(1, message.name)
        .bind(2, message.email)
        .bind(3, message.subject)
        .bind(4, message.message)
        .bind(5, now)
        .run();
}

// Rows are copied into retired_notes before being deleted; reversing the two would leave no
// expired rows to copy. The returned count is the delete's change count, with the whole sweep in
// one transaction.
Result<std::int64_t> NoteStore::purge_expired(std::int64_t now) {
    std::lock_guard lock(state_->mutex);
    auto& statements = state_->statements;
    auto transaction = sqlite::Transaction::begin(state_->database);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto done = statements.retire_expired.use().bind(1, now).run(); !done) return std::unexpected(std::move(done.error()));
    std::int64_t retired = 0;
    {
        auto remove = statements.delete_expired.use();
        if (auto done = remove.bind(1, now).run(); !done) return std::unexpected(std::move(done.error()));
        retired = remove.changes();
    }
    // With now = 10,000,000 and a retention of 2,592,000 seconds, IDs retired at or before
    // 7,408,000 are forgotten. IDs retired in this same sweep carry retired_at = now and stay.
    auto forgotten = statements.forget_retired.use().bind(1, now - retired_id_retention_seconds).run();
    if (!forgotten) return std::unexpected(std::move(forgotten.error()));
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return retired;
}

}  // namespace quillbox::server
