#include "sqlite_note_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "group_commit.hpp"
#include "private_directories.hpp"
#include "sqlite.hpp"
#include "sqlite_schema.hpp"
#include "stored_columns.hpp"

namespace quillbox::server {
namespace {

// Writes queued for the writer from which a view is no longer handed to it whole (looked up, claimed
// and answered there) but found and answered on an offloaded thread, which waits for the commit, as a
// large note's is. Under load the writer, the one thread every write goes through, is what bounds the
// service: answers are then made by the offloaded threads side by side. Medians of alternating runs
// at 256 connections: 9,500 views/s with the writer answering up to 256 of them, 14,800 with this
// bound, 16,000 with the writer answering none (which costs more CPU per view at light load: 173
// against 153 µs at 4 connections).
constexpr std::size_t kViewsQueuedAtMost = 8;

// Applied on every open. WAL lets readers run beside the writer; synchronous=FULL syncs the WAL on
// every commit, so an acknowledged note survives a crash of the process and of the machine.
constexpr const char* kSettings = R"sql(
PRAGMA synchronous = FULL;
PRAGMA foreign_keys = ON;
PRAGMA journal_size_limit = 67108864;
)sql";

// Expired notes, old retired IDs, reports and contact messages are removed this many per transaction,
// so that a purge of a million notes is many short write locks with other requests served in between,
// not one long one.
constexpr std::int64_t kPurgeBatch = 500;

bool is_unique_violation(int code) {
    return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
}

template <typename Statements>
using StatementText = std::pair<sqlite::Statement Statements::*, const char*>;

template <typename Statements, std::size_t count>
Result<Statements> prepare_statements(sqlite::Database& database, const StatementText<Statements> (&texts)[count]) {
    Statements statements;
    for (const auto& [member, sql] : texts) {
        auto statement = database.prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        statements.*member = std::move(*statement);
    }
    return statements;
}

constexpr const char* kSelectRetired = "SELECT removed FROM retired_notes WHERE id = ?1";

constexpr const char* kSelectTokenHash = "SELECT deletion_token_hash FROM notes WHERE id = ?1";

constexpr const char* kStoredBytes = "SELECT ifnull(sum(bytes), 0) FROM storage_usage";

// A note for a view, with its content only when it stores under ?2 bytes (NULL for a larger one,
// whose content this does not read): the writer copies small contents alone. Its stored size comes
// last, for the room its answer needs before the content is read.
constexpr const char* kSelectNote =
    "SELECT CASE WHEN stored_bytes < ?2 THEN encrypted_content END, salt, nonce, content_type, created_at, expires_at,"
    " max_views, deletion_token_hash IS NOT NULL, stored_bytes FROM notes JOIN note_contents USING (id) WHERE id = ?1";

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

Result<sqlite::Database> open_connection(const std::string& path) {
    auto database = sqlite::Database::open(path);
    if (!database) return std::unexpected(std::move(database.error()));
    auto mode = database->pragma_text("PRAGMA journal_mode = WAL");
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (*mode != "wal") return fail(fmt::format("The database cannot use WAL mode (journal mode is \"{}\")", *mode));
    if (auto set = database->execute(kSettings); !set) return std::unexpected(std::move(set.error()));
    return database;
}

// Absence of a note that is not stored: Gone (or Removed) while its retired ID is remembered.
Result<Absence> absence_of(sqlite::Statement& is_retired, std::string_view id) {
    auto use = is_retired.use();
    auto retired = use.bind(1, id).step();
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (!*retired) return Absence::NotFound;
    return use.integer(0) != 0 ? Absence::Removed : Absence::Gone;
}

// Runs `select` for `id`: none when it yields a row (the use stays on it, to be read), else what the
// retired IDs say of the ID.
Result<std::optional<Absence>> find_or_absence(sqlite::StatementUse& select, sqlite::Statement& is_retired,
                                               std::string_view id) {
    auto found = select.bind(1, id).step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::nullopt;
    auto absence = absence_of(is_retired, id);
    if (!absence) return std::unexpected(std::move(absence.error()));
    return *absence;
}

Result<void> write_audit(sqlite::Statement& insert_audit, const AuditEntry& entry) {
    return insert_audit.use().bind(1, entry.at).bind(2, entry.action).bind(3, entry.target).bind(4, entry.actor).run();
}

// The stored size of the note on the row that kSelectNote stands on.
std::size_t stored_size(sqlite::StatementUse& select) { return static_cast<std::size_t>(std::max<std::int64_t>(select.integer(8), 0)); }

// The note on the row that kSelectNote stands on, with its content.
Result<models::NoteResponse> note_in_row(sqlite::StatementUse& select, std::string_view id) {
    auto content_type = content_type_from_column(select.text(3));
    if (!content_type) return std::unexpected(std::move(content_type.error()));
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

// Whether the note's stored token hash is `offered`; none when the note is not stored.
Result<std::optional<bool>> token_matches(sqlite::Statement& select_token_hash, std::string_view id,
                                          const TokenHash& offered) {
    auto select = select_token_hash.use();
    select.bind(1, id);
    auto found = select.step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    return !select.is_null(0) && same_hash(select.blob(0), offered);
}

struct Reader {
    sqlite::Database database;
    ReadStatements statements;
};

// Reading connections, lent out one per lookup.
class ReaderPool {
public:
    class Lease {
    public:
        Lease(ReaderPool& pool, std::unique_ptr<Reader> reader) : pool_(pool), reader_(std::move(reader)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(reader_)); }
        ReadStatements& statements() { return reader_->statements; }
        sqlite::Database& database() { return reader_->database; }

    private:
        ReaderPool& pool_;
        std::unique_ptr<Reader> reader_;
    };

    void add(std::unique_ptr<Reader> reader) { idle_.push_back(std::move(reader)); }

    Lease acquire() {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [this] { return !idle_.empty(); });
        auto reader = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(reader));
    }

private:
    void give_back(std::unique_ptr<Reader> reader) {
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(reader));
        }
        returned_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Reader>> idle_;
};

class SqliteNoteStore final : public NoteStore {
public:
    SqliteNoteStore(sqlite::Database database, WriteStatements statements, const SqliteSettings& settings)
        : database_(std::move(database)), write_(std::move(statements)),
          writer_(database_, settings.max_batch, settings.log) {}

    ReaderPool& readers() { return readers_; }

    // The writer answers once the note's transaction has committed; the calling thread is free at once.
    void insert_note(const NewNote& note, InsertDone done) override {
        auto outcome = std::make_shared<Insertion>(Insertion::IdTaken);
        writer_.submit([this, note, outcome] { return write_note(note, *outcome); },
                       [outcome, done = std::move(done)](Result<void> written) mutable {
                           if (!written) return done(std::unexpected(std::move(written.error())));
                           done(*outcome);
                       });
    }

    // Runs on the writer, inside its transaction, and perhaps more than once (see GroupCommitWriter::Work).
    Result<void> write_note(const NewNote& note, Insertion& outcome) {
        const auto& content = note.content;
        const auto stored_bytes =
            static_cast<std::int64_t>(content.encrypted_content.size() + content.salt.size() + content.nonce.size());
        auto room = has_room(note.quota);
        if (!room) return std::unexpected(std::move(room.error()));
        outcome = *room ? Insertion::IdTaken : Insertion::NoRoom;
        if (!*room) return {};
        {
            auto use = write_.insert_note.use();
            use.bind(1, note.id)
                .bind(2, content.salt)
                .bind(3, content.nonce)
                .bind(4, models::to_wire(content.content_type))
                .bind(5, note.created_at)
                .bind(6, note.expires_at)
                .bind(7, content.max_views ? std::optional<std::int64_t>(*content.max_views) : std::nullopt)
                .bind(9, stored_bytes);
            if (note.deletion_token_hash) {
                use.bind(8, std::span<const std::uint8_t>(*note.deletion_token_hash));
            } else {
                use.bind_null(8);
            }
            if (auto done = use.run(); !done) {
                if (is_unique_violation(database_.last_error_code())) return {};
                return done;
            }
            if (use.changes() == 0) return {};  // a retired note's ID
        }
        auto stored = store_content(note.id, content.encrypted_content);
        if (stored) outcome = Insertion::Stored;
        return stored;
    }

    // Inside the writer's transaction, through which every write passes one after another: the total
    // counts every write committed before and those ahead of this one in the same transaction.
    Result<bool> has_room(const std::optional<StorageQuota>& quota) {
        if (!quota) return true;
        auto use = write_.stored_bytes.use();
        auto row = use.step();
        if (!row) return std::unexpected(std::move(row.error()));
        return use.integer(0) + quota->incoming <= quota->max_bytes;
    }

    // A content from content_written_in_place_bytes on is inserted as zeros of its length and then
    // written into the row where it stands: bound as a parameter, it would make SQLite build the whole
    // row in a buffer of its own, a second copy of a note that may be tens of megabytes. It is then
    // stored as a blob holding the same bytes, which the lookup reads the same way. Smaller contents
    // are bound, in one statement instead of two and an incremental write.
    Result<void> store_content(std::string_view id, std::string_view content) {
        if (content.size() < content_written_in_place_bytes) {
            return write_.insert_content.use().bind(1, id).bind(2, content).run();
        }
        const auto size = static_cast<std::int64_t>(content.size());
        if (auto zeroed = write_.insert_zeroed_content.use().bind(1, id).bind(2, size).run(); !zeroed) return zeroed;
        return database_.write_in_place("note_contents", "encrypted_content", database_.last_insert_rowid(), content);
    }

    // Only the caller's: a large content is written into its row in place (store_content).
    std::size_t content_copies_while_inserting() const override { return 1; }

    // A small note's view is the writer's whole (see WriterView): no other thread takes part, and the
    // lookup reads pages the writer's own commits keep in its cache. A large note's is offloaded by
    // the writer's look, and so is every view while many writes wait (see kViewsQueuedAtMost).
    void view_note(std::string_view id, std::int64_t now, Offload offload, Reservation reserve, ViewDone done) override {
        if (writer_.waiting() >= kViewsQueuedAtMost) {
            return offload_view(offload, std::string(id), now, std::move(reserve), std::move(done));
        }
        auto queued = std::make_shared<WriterView>(PendingView(std::string(id), now), std::move(offload), std::move(reserve),
                                                   std::move(done));
        writer_.submit([this, queued] { return look_on_writer(*queued); },
                       [this, queued] { return take_view(queued->view); },
                       [queued](Result<void> written) { queued->done(queued->view.outcome(std::move(written))); });
    }

    Result<Deletion> delete_note(std::string_view id, const TokenHash& offered) override {
        // Checked on a reading connection first, so that guesses cost no write lock; then again in
        // the transaction that deletes.
        {
            auto reader = readers_.acquire();
            auto matches = token_matches(reader.statements().select_token_hash, id, offered);
            if (!matches) return std::unexpected(std::move(matches.error()));
            if (!*matches) return Deletion::NotFound;
            if (!**matches) return Deletion::WrongToken;
        }
        Deletion outcome = Deletion::NotFound;
        auto written = writer_.run([&]() -> Result<void> {
            auto matches = token_matches(write_.select_token_hash, id, offered);
            if (!matches) return std::unexpected(std::move(matches.error()));
            if (!*matches) {
                outcome = Deletion::NotFound;
                return {};
            }
            if (!**matches) {
                outcome = Deletion::WrongToken;
                return {};
            }
            outcome = Deletion::Deleted;
            return write_.delete_note.use().bind(1, id).run();
        });
        if (!written) return std::unexpected(std::move(written.error()));
        return outcome;
    }

    Result<Insertion> insert_report(std::string_view id, const models::AbuseReportRequest& report, std::int64_t now,
                                    std::optional<StorageQuota> quota) override {
        Insertion outcome = Insertion::IdTaken;
        auto written = writer_.run([&]() -> Result<void> {
            auto room = has_room(quota);
            if (!room) return std::unexpected(std::move(room.error()));
            outcome = *room ? Insertion::IdTaken : Insertion::NoRoom;
            if (!*room) return {};
            {
                auto use = write_.insert_report.use();
                use.bind(1, id).bind(2, report.reason).bind(5, now);
                report.description ? use.bind(3, *report.description) : use.bind_null(3);
                report.reporter_email ? use.bind(4, *report.reporter_email) : use.bind_null(4);
                if (auto done = use.run(); !done) {
                    if (is_unique_violation(database_.last_error_code())) return {};
                    return done;
                }
            }
            std::int64_t position = 0;
            for (const auto& note_id : report.note_ids) {
                auto done = write_.insert_report_note.use().bind(1, id).bind(2, position++).bind(3, note_id).run();
                if (!done) return done;
            }
            outcome = Insertion::Stored;
            return {};
        });
        if (!written) return std::unexpected(std::move(written.error()));
        return outcome;
    }

    Result<Insertion> insert_contact(const models::ContactRequest& message, std::int64_t now,
                                     std::optional<StorageQuota> quota) override {
        Insertion outcome = Insertion::NoRoom;
        auto written = writer_.run([&]() -> Result<void> {
            auto room = has_room(quota);
            if (!room) return std::unexpected(std::move(room.error()));
            outcome = *room ? Insertion::Stored : Insertion::NoRoom;
            if (!*room) return {};
            return write_.insert_contact.use()
                .bind(1, message.name)
                .bind(2, message.email)
                .bind(3, message.subject)
                .bind(4, message.message)
                .bind(5, now)
                .run();
        });
        if (!written) return std::unexpected(std::move(written.error()));
        return outcome;
    }

    Result<std::int64_t> purge_expired(std::int64_t now) override {
        auto retired = in_batches([&] { return retire_expired_batch(now); });
        if (!retired) return retired;
        auto forgotten = in_batches([&] { return forget_batch(write_.forget_retired, now - retired_id_retention_seconds); });
        if (!forgotten) return std::unexpected(std::move(forgotten.error()));
        return retired;
    }

    Result<std::int64_t> purge_old_messages(std::int64_t received_before) override {
        std::int64_t forgotten = 0;
        for (auto* statement : {&write_.forget_reports, &write_.forget_contacts}) {
            auto batches = in_batches([&] { return forget_batch(*statement, received_before); });
            if (!batches) return batches;
            forgotten += *batches;
        }
        return forgotten;
    }

    Result<Resolution> resolve_report(std::string_view id, std::int64_t now, std::string_view actor) override {
        Resolution outcome = Resolution::NotFound;
        auto written = writer_.run([&]() -> Result<void> {
            auto resolve = write_.resolve_report.use();
            if (auto done = resolve.bind(1, id).bind(2, now).run(); !done) return done;
            if (resolve.changes() == 1) {
                outcome = Resolution::Resolved;
                return write_audit(write_.insert_audit, {now, std::string(audit_resolve), std::string(id), std::string(actor)});
            }
            auto exists = write_.report_exists.use().bind(1, id).step();
            if (!exists) return std::unexpected(std::move(exists.error()));
            outcome = *exists ? Resolution::AlreadyResolved : Resolution::NotFound;
            return {};
        });
        if (!written) return std::unexpected(std::move(written.error()));
        return outcome;
    }

    Result<Takedown> take_down_note(std::string_view id, std::int64_t now, std::string_view actor) override {
        Takedown outcome = Takedown::NotFound;
        auto written = writer_.run([&]() -> Result<void> {
            auto taken = take_down(id, now);
            if (!taken) return std::unexpected(std::move(taken.error()));
            outcome = *taken;
            if (outcome != Takedown::TakenDown) return {};
            return write_audit(write_.insert_audit, {now, std::string(audit_takedown), std::string(id), std::string(actor)});
        });
        if (!written) return std::unexpected(std::move(written.error()));
        return outcome;
    }

    Result<std::vector<StoredContact>> contact_messages(std::size_t limit) override {
        auto reader = readers_.acquire();
        auto select = reader.statements().contact_messages.use();
        select.bind(1, row_limit(limit));
        std::vector<StoredContact> messages;
        auto read = sqlite::for_each_row(select, [&] {
            messages.push_back(StoredContact{select.integer(0), select.integer(1), select.text(2), select.text(3),
                                             select.text(4), select.text(5)});
        });
        if (!read) return std::unexpected(std::move(read.error()));
        return messages;
    }

    Result<void> append_audit(const AuditEntry& entry) override {
        return writer_.run([&] { return write_audit(write_.insert_audit, entry); });
    }

    Result<std::vector<AuditEntry>> audit_entries(std::size_t limit) override {
        auto reader = readers_.acquire();
        auto select = reader.statements().audit_entries.use();
        select.bind(1, row_limit(limit));
        std::vector<AuditEntry> entries;
        auto read = sqlite::for_each_row(
            select, [&] { entries.push_back(AuditEntry{select.integer(0), select.text(1), select.text(2), select.text(3)}); });
        if (!read) return std::unexpected(std::move(read.error()));
        return entries;
    }

    // On a reading connection: a status never writes, not even to retire an expired note.
    Result<StatusOutcome> note_status(std::string_view id, std::int64_t now) override {
        auto reader = readers_.acquire();
        auto& statements = reader.statements();
        auto select = statements.select_status.use();
        auto absence = find_or_absence(select, statements.is_retired, id);
        if (!absence) return std::unexpected(std::move(absence.error()));
        if (*absence) return StatusOutcome(**absence);
        return status_from_columns(select.integer(0), select.optional_integer(1), select.optional_integer(2),
                                   std::string(select.text(3)), now);
    }

    Result<std::int64_t> stored_bytes() override { return read_integer(&ReadStatements::stored_bytes); }

    Result<std::int64_t> count_notes() override { return read_integer(&ReadStatements::note_count); }

    Result<void> check_ready() override {
        auto reader = readers_.acquire();
        {
            auto use = reader.statements().schema_version.use();
            auto row = use.step();
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return fail("The database records no schema version");
        }
        // A deleted or replaced file still answers through the open connections, but nothing
        // written to it would outlive the process.
        auto moved = reader.database().file_has_moved();
        if (!moved) return std::unexpected(std::move(moved.error()));
        if (*moved) return fail("The database file was deleted or replaced after the service opened it");
        return {};
    }

private:
    // The one integer a reading statement without parameters yields.
    Result<std::int64_t> read_integer(sqlite::Statement ReadStatements::*statement) {
        auto reader = readers_.acquire();
        auto use = (reader.statements().*statement).use();
        auto row = use.step();
        if (!row) return std::unexpected(std::move(row.error()));
        return use.integer(0);
    }

    // The note with its content, once `reserve` has room for it: found first without its content,
    // which a step would read whole even for a view that then finds no room.
    Result<ViewOutcome> look_up(std::string_view id, Reservation& reserve) {
        auto reader = readers_.acquire();
        auto& statements = reader.statements();
        {
            auto sized = statements.select_note.use();
            sized.bind(2, std::int64_t{0});  // no content
            auto absence = find_or_absence(sized, statements.is_retired, id);
            if (!absence) return std::unexpected(std::move(absence.error()));
            if (*absence) return ViewOutcome(**absence);
            if (!reserve(stored_size(sized))) return ViewOutcome(NoRoom{});
        }
        auto select = statements.select_note.use();
        select.bind(2, std::numeric_limits<std::int64_t>::max());  // every content
        auto absence = find_or_absence(select, statements.is_retired, id);
        if (!absence) return std::unexpected(std::move(absence.error()));
        if (*absence) return ViewOutcome(**absence);
        auto note = note_in_row(select, id);
        if (!note) return std::unexpected(std::move(note.error()));
        return ViewOutcome(std::move(*note));
    }

    // A view found on a reading connection and answered on the calling thread, which waits for its
    // commit: a large note's, so that copying its content and what the caller does with it hold up
    // no write, and any while many writes wait.
    Result<ViewOutcome> view_beside_writer(const std::string& id, std::int64_t now, Reservation& reserve) {
        auto lookup = look_up(id, reserve);
        if (!lookup || !std::holds_alternative<models::NoteResponse>(*lookup)) return lookup;
        PendingView view(id, now);
        view.note = std::move(std::get<models::NoteResponse>(*lookup));
        return view.outcome(writer_.run([&] { return take_view(view); }));
    }

    // Hands the whole view to an offloaded thread.
    void offload_view(Offload& offload, std::string id, std::int64_t now, Reservation reserve, ViewDone done) {
        offload([this, id = std::move(id), now, reserve = std::move(reserve), done = std::move(done)]() mutable {
            done(view_beside_writer(id, now, reserve));
        });
    }

    // A view between its lookup and its claim: what the writer needs, and what it finds.
    struct PendingView {
        PendingView(std::string note_id, std::int64_t at) : id(std::move(note_id)), now(at) {}

        // The note with its new view count, or why no view was left.
        Result<ViewOutcome> outcome(Result<void> written) {
            if (!written) return std::unexpected(std::move(written.error()));
            if (!view_count) return ViewOutcome(absence);
            note.view_count = saturate_to_int32(*view_count);
            return ViewOutcome(std::move(note));
        }

        const std::string id;
        const std::int64_t now;
        models::NoteResponse note;
        std::optional<std::int64_t> view_count;
        Absence absence = Absence::NotFound;
    };

    // A small note's view, handed to the writer whole: its look finds the note (an ID that names
    // nothing is answered there, before any write lock), its transaction claims the view, and its
    // commit answers it.
    struct WriterView {
        PendingView view;
        Offload offload;
        Reservation reserve;
        ViewDone done;
    };

    // The writer's look for a view: answers an ID that names nothing (or a failed lookup) at once,
    // and offloads the view of a note too large to copy here; keeps a small note for the claim.
    bool look_on_writer(WriterView& queued) {
        auto select = write_.select_note.use();
        select.bind(2, static_cast<std::int64_t>(view_done_on_store_thread_below));
        // Answers here: the view needs no write.
        const auto answered = [&queued](Result<ViewOutcome> outcome) {
            queued.done(std::move(outcome));
            return false;
        };
        auto absence = find_or_absence(select, write_.is_retired, queued.view.id);
        if (!absence) return answered(std::unexpected(std::move(absence.error())));
        if (*absence) return answered(ViewOutcome(**absence));
        if (select.is_null(0)) {
            offload_view(queued.offload, queued.view.id, queued.view.now, std::move(queued.reserve), std::move(queued.done));
            return false;
        }
        if (!queued.reserve(stored_size(select))) return answered(ViewOutcome(NoRoom{}));
        auto note = note_in_row(select, queued.view.id);
        if (!note) return answered(std::unexpected(std::move(note.error())));
        queued.view.note = std::move(*note);
        return true;
    }

    // On the writer: claims the view, or learns why none is left. Sets its outputs, not adds to them,
    // since the writer may run it again.
    Result<void> take_view(PendingView& view) {
        view.view_count.reset();
        auto claimed = claim_view(view.id, view.now);
        if (!claimed) return std::unexpected(std::move(claimed.error()));
        if (*claimed) {
            view.view_count = **claimed;
            return {};
        }
        // No view left: the note expired or was viewed up (retire it, if that has not happened yet),
        // or it was deleted since the lookup.
        auto exists = write_.note_exists.use().bind(1, view.id).step();
        if (!exists) return std::unexpected(std::move(exists.error()));
        if (*exists) {
            view.absence = Absence::Gone;
            return retire(view.id, view.now);
        }
        auto gone = absence_of(write_.is_retired, view.id);
        if (!gone) return std::unexpected(std::move(gone.error()));
        view.absence = *gone;
        return {};
    }

    // The note's view count after this view, or none when no view is left. The last allowed view
    // retires the note in the same transaction.
    Result<std::optional<std::int64_t>> claim_view(std::string_view id, std::int64_t now) {
        std::int64_t view_count = 0;
        bool last_allowed_view = false;
        {
            auto claim = write_.claim_view.use();
            claim.bind(1, id).bind(2, now);
            auto claimed = claim.step();
            if (!claimed) return std::unexpected(std::move(claimed.error()));
            if (!*claimed) return std::nullopt;
            view_count = claim.integer(0);
            const auto max_views = claim.optional_integer(1);
            last_allowed_view = max_views && view_count >= *max_views;
        }
        if (last_allowed_view) {
            if (auto retired = retire(id, now); !retired) return std::unexpected(std::move(retired.error()));
        }
        return view_count;
    }

    Result<void> retire(std::string_view id, std::int64_t now) {
        if (auto done = write_.delete_note.use().bind(1, id).run(); !done) return done;
        return write_.retire_note.use().bind(1, id).bind(2, now).run();
    }

    Result<std::int64_t> retire_expired_batch(std::int64_t now) {
        std::int64_t retired = 0;
        auto written = writer_.run([&]() -> Result<void> {
            std::vector<std::string> ids;
            {
                auto remove = write_.delete_expired.use();
                remove.bind(1, now).bind(2, kPurgeBatch);
                if (auto removed = sqlite::for_each_row(remove, [&] { ids.push_back(remove.text(0)); }); !removed) return removed;
            }
            for (const auto& id : ids) {
                if (auto done = write_.retire_note.use().bind(1, id).bind(2, now).run(); !done) return done;
            }
            retired = static_cast<std::int64_t>(ids.size());
            return {};
        });
        if (!written) return std::unexpected(std::move(written.error()));
        return retired;
    }

    // Runs `batch` (each its own transaction, removing up to kPurgeBatch rows) until one removes fewer;
    // yields the rows removed in all.
    template <typename Batch>
    static Result<std::int64_t> in_batches(Batch&& batch) {
        std::int64_t removed = 0;
        while (true) {
            auto one = batch();
            if (!one) return one;
            removed += *one;
            if (*one < kPurgeBatch) return removed;
        }
    }

    // Runs one batch of a statement that deletes up to ?2 rows older than ?1; yields the rows deleted.
    Result<std::int64_t> forget_batch(sqlite::Statement& statement, std::int64_t before) {
        std::int64_t forgotten = 0;
        auto written = writer_.run([&]() -> Result<void> {
            auto forget = statement.use();
            auto done = forget.bind(1, before).bind(2, kPurgeBatch).run();
            if (done) forgotten = forget.changes();
            return done;
        });
        if (!written) return std::unexpected(std::move(written.error()));
        return forgotten;
    }

    Result<std::vector<StoredReport>> read_reports(std::optional<std::string_view> id, std::size_t limit) override {
        auto reader = readers_.acquire();
        auto select = reader.statements().reports.use();
        id ? select.bind(1, *id) : select.bind_null(1);
        select.bind(2, row_limit(limit));
        std::vector<StoredReport> reports;
        const auto optional_text = [&select](int column) {
            return select.is_null(column) ? std::nullopt : std::optional(select.text(column));
        };
        auto read = sqlite::for_each_row(select, [&] {
            gather_report_row(
                reports, select.text(0),
                [&] {
                    return StoredReport{select.text(0), select.integer(1), select.optional_integer(2), {},
                                        select.text(3), optional_text(4), optional_text(5)};
                },
                optional_text(6));
        });
        if (!read) return std::unexpected(std::move(read.error()));
        return reports;
    }

    // Inside the writer's transaction: the note's content goes and its ID answers "removed"; an ID
    // already retired (expired, viewed up) is marked removed.
    Result<Takedown> take_down(std::string_view id, std::int64_t now) {
        auto remove = write_.delete_note.use();
        if (auto done = remove.bind(1, id).run(); !done) return std::unexpected(std::move(done.error()));
        if (remove.changes() == 1) {
            if (auto retired = write_.retire_removed.use().bind(1, id).bind(2, now).run(); !retired) {
                return std::unexpected(std::move(retired.error()));
            }
            return Takedown::TakenDown;
        }
        auto mark = write_.remove_retired.use();
        if (auto done = mark.bind(1, id).bind(2, now).run(); !done) return std::unexpected(std::move(done.error()));
        if (mark.changes() == 1) return Takedown::TakenDown;
        auto absence = absence_of(write_.is_retired, id);
        if (!absence) return std::unexpected(std::move(absence.error()));
        return *absence == Absence::Removed ? Takedown::AlreadyRemoved : Takedown::NotFound;
    }

    sqlite::Database database_;
    WriteStatements write_;
    ReaderPool readers_;
    // Last, so that it stops before the connection and statements it uses go.
    sqlite::GroupCommitWriter writer_;
};

}  // namespace

Result<std::unique_ptr<NoteStore>> open_sqlite_store(const SqliteSettings& settings) {
    if (auto created = create_parent_directories(settings.path); !created) {
        return std::unexpected(std::move(created.error()));
    }
    if (auto created = sqlite::create_private_database_file(settings.path); !created) {
        return std::unexpected(std::move(created.error()));
    }
    auto database = open_connection(settings.path);
    if (!database) return std::unexpected(std::move(database.error()));
    if (auto migrated = sqlite::migrate(*database, sqlite::current_schema_version, settings.schema_changes); !migrated) return std::unexpected(std::move(migrated.error()));
    auto statements = prepare_statements(*database, kWriteTexts);
    if (!statements) return std::unexpected(std::move(statements.error()));
    auto store = std::make_unique<SqliteNoteStore>(std::move(*database), std::move(*statements), settings);
    for (std::size_t index = 0; index < std::max<std::size_t>(settings.readers, 1); ++index) {
        auto reader = open_connection(settings.path);
        if (!reader) return std::unexpected(std::move(reader.error()));
        if (auto read_only = reader->execute("PRAGMA query_only = ON"); !read_only) {
            return std::unexpected(std::move(read_only.error()));
        }
        auto read_statements = prepare_statements(*reader, kReadTexts);
        if (!read_statements) return std::unexpected(std::move(read_statements.error()));
        store->readers().add(std::make_unique<Reader>(std::move(*reader), std::move(*read_statements)));
    }
    return std::unique_ptr<NoteStore>(std::move(store));
}

}  // namespace quillbox::server
