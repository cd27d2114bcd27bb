/*
 * Implements the note store on PostgreSQL. Every public call takes a lease from the connection
 * pool, runs prepared statements on it, and the lease hands the connection back when it goes out
 * of scope. Each write runs in `in_transaction`: the storage-quota check in `has_room` comes
 * first, so the check and the write commit or roll back together. Purges run through `in_batches`,
 * which takes a fresh lease for each batch. `open_postgres_store` opens the connections, brings
 * the schema up to date on the first one only, and prepares every statement on each connection
 * before adding it to the pool.
 */
#include "postgres_note_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "postgres.hpp"
#include "postgres_connection_pool.hpp"
#include "postgres_schema.hpp"
#include "postgres_statements.hpp"
#include "stored_columns.hpp"

namespace quillbox::server {
namespace {

using postgres::Connection;
using postgres::ConnectionPool;
using postgres::Parameters;
using postgres::Rows;
using postgres::StatementText;
using namespace postgres::statements;

// Expired notes, old retired IDs, reports and contact messages are removed this many per statement,
// so that a purge of a million notes is many short transactions; SKIP LOCKED lets instances purging at
// once take different rows instead of waiting for each other.
constexpr std::int64_t kPurgeBatch = 500;

// Maps the outcome text that the database's note functions answer for a note that cannot be shown;
// any other text is reported as an error rather than guessed at.
Result<Absence> absence_from_column(std::string_view text) {
    if (text == "not found") return Absence::NotFound;
    if (text == "gone") return Absence::Gone;
    if (text == "removed") return Absence::Removed;
    return fail(fmt::format("The database answered an unknown note outcome \"{}\"", text));
}

// Writes an audit entry; true, so that it can end a transaction's work that is to be committed.
Result<bool> audited(Connection& connection, const AuditEntry& entry) {
    // The parameters go in the order time, action, target, actor, and the statement's placeholders
    // must follow that order.
    auto done = connection.run(kInsertAudit, Parameters().integer(entry.at).text(entry.action).text(entry.target).text(entry.actor));
    if (!done) return propagate(done);
    return true;
}

// Writes further below the storage quota than this many of the largest run side by side, without a
// turn: a few of them in flight at once cannot reach it, and waiting for each other would serialize
// every create of every instance.
constexpr std::int64_t kUnlockedWritesInFlight = 4;

// Reads the integer at row 0, column 0 of the stored-bytes statement's answer.
Result<std::int64_t> stored_total(Connection& connection) {
    auto rows = connection.run(kStoredBytes, {});
    if (!rows) return propagate(rows);
    return rows->integer(0, 0);
}

// Whether a write fits under `quota`; inside the transaction that makes it, whose turn near the quota
// lasts until it commits.
Result<bool> has_room(Connection& connection, const std::optional<StorageQuota>& quota) {
    // Without a quota, every write fits.
    if (!quota) return true;
    auto stored = stored_total(connection);
    if (!stored) return propagate(stored);
    // Example: max 1000, stored 600 and incoming 100 leave 300. With a largest incoming write of
    // 50, 300 / 4 = 75 ≥ 50, so the write goes ahead without a turn; with 80 it must take one.
    const std::int64_t left = quota->max_bytes - *stored - quota->incoming;
    if (left < 0) return false;
    if (left / kUnlockedWritesInFlight >= quota->largest_incoming) return true;
    // Once the turn is taken, the total is read again, because writers that held the turn before
    // may have committed meanwhile. The first reading can be stale by then.
    if (auto turn = connection.run(kTakeQuotaTurn, {}); !turn) return propagate(turn);
    stored = stored_total(connection);
    if (!stored) return propagate(stored);
    // This second check uses the fresh total with no margin: this write alone must fit.
    return *stored + quota->incoming <= quota->max_bytes;
}

// Runs `work` in one transaction on `connection`: committed when it succeeds, rolled back otherwise.
template <typename Work>
Result<void> in_transaction(Connection& connection, Work&& work) {
    // A failed BEGIN is returned as it is, and `work` never runs.
    if (auto begun = connection.begin(); !begun) return begun;
    Result<bool> outcome = work();
    // A `false` from `work` means there is nothing to keep. The transaction is rolled back and
    // success is returned, so the caller learns why from the outcome it set itself. The result of
    // the rollback is ignored.
    if (!outcome || !*outcome) {
        (void)connection.execute("ROLLBACK");
        if (!outcome) return propagate(outcome);
        return {};
    }
    // The result of the COMMIT is the call's result, so a failed commit is reported even though
    // `work` succeeded.
    return connection.execute("COMMIT");
}

class PostgresNoteStore final : public NoteStore {
public:
    // The timeout bounds each lease: the wait for a free connection plus every command run on that
    // lease.
    explicit PostgresNoteStore(postgres::Timeout timeout) : pool_(timeout) {}

    // Used only while the store is opened, to fill the pool with connections.
    ConnectionPool& pool() { return pool_; }

    // Read under the pool's mutex, so the figures are consistent with each other.
    std::optional<PoolFigures> pool_figures() const override { return pool_.figures(); }

    // The caller's and the message that the client library builds of the statement's parameters.
    std::size_t content_copies_while_inserting() const override { return 2; }

    // The insertion commits on this thread: so does `done`.
    void insert_note(const NewNote& note, InsertDone done) override { done(insert(note)); }

    // Counts the bytes the same way the quota does: the sealed content plus the salt and nonce.
    // Example: 1000 + 24 + 16 = 1040.
    Result<Insertion> insert(const NewNote& note) {
        const auto& content = note.content;
        const auto stored_bytes =
            static_cast<std::int64_t>(content.encrypted_content.size() + content.salt.size() + content.nonce.size());
        // The row is built before a connection is leased, so the lease covers only database work.
        // Its order must match the statement's placeholders: ID, salt, nonce, content type,
        // created time, expiry, max views, token hash or null, stored bytes.
        Parameters row;
        row.text(note.id)
            .text(content.salt)
            .text(content.nonce)
            .text(models::to_wire(content.content_type))
            .integer(note.created_at)
            .optional_integer(note.expires_at)
            .optional_integer(content.max_views ? std::optional<std::int64_t>(*content.max_views) : std::nullopt);
        if (note.deletion_token_hash) {
            row.bytes(*note.deletion_token_hash);
        } else {
            row.null();
        }
        row.integer(stored_bytes);

        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        // `IdTaken` is the outcome left in place when the transaction body returns `false` without
        // marking `NoRoom`.
        Insertion outcome = Insertion::IdTaken;
        auto written = in_transaction(**connection, [&]() -> Result<bool> {
            auto room = has_room(**connection, note.quota);
            // A database error is passed on. Too little room sets `NoRoom` and returns `false`, so
            // nothing is written.
            if (!room || !*room) {
                if (room) outcome = Insertion::NoRoom;
                return room;
            }
            auto inserted = (*connection)->run(kInsertNote, row);
            if (!inserted) return propagate(inserted);
            if (inserted->changed() == 0) return false;  // a stored or retired note's ID
            // The content row is written after the note row, in the same transaction;
            // `note_contents` refers to `notes`, and a failure here rolls back the note as well.
            auto stored = (*connection)->run(kInsertContent, Parameters().text(note.id).text(content.encrypted_content));
            if (!stored) return propagate(stored);
            outcome = Insertion::Stored;
            return true;
        });
        if (!written) return propagate(written);
        return outcome;
    }

    // Every query runs on the offloaded thread: so does `done`.
    void view_note(std::string_view id, std::int64_t now, Offload offload, Reservation reserve, ViewDone done) override {
        // The ID is copied into a string because the view may outlive the caller's text. The
        // lambda is `mutable` so that the moved-in reservation can be passed on as a non-const
        // reference.
        offload([this, id = std::string(id), now, reserve = std::move(reserve), done = std::move(done)]() mutable {
            done(view(id, now, reserve));
        });
    }

    // Holds one lease for both statements: the size lookup, then the view itself.
    Result<ViewOutcome> view(std::string_view id, std::int64_t now, Reservation& reserve) {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        // The claim and the content come in one statement, so the room is asked for first; an ID
        // that names no stored note needs none, and the view answers why.
        auto size = (*connection)->run(kNoteSize, Parameters().text(id));
        if (!size) return propagate(size);
        // Exactly one row means a stored note. Its size is clamped to 0 before the unsigned cast.
        // A refused reservation returns `NoRoom` before the view statement runs, so no view is
        // counted.
        if (size->count() == 1 && !reserve(static_cast<std::size_t>(std::max<std::int64_t>(size->integer(0, 0), 0)))) {
            return ViewOutcome(NoRoom{});
        }
        // Columns are read in the order outcome, content, salt, nonce, content type, created time,
        // expiry, view count, max views, and whether the note is deletable.
        auto rows = (*connection)->run(kViewNote, Parameters().text(id).integer(now));
        if (!rows) return propagate(rows);
        // Any outcome, even an absence, comes as exactly one row; zero or several rows is an
        // error.
        if (rows->count() != 1) return fail("The view of a note returned no outcome");
        const auto outcome = rows->text(0, 0);
        if (outcome != "viewed") {
            auto absence = absence_from_column(outcome);
            if (!absence) return propagate(absence);
            return ViewOutcome(*absence);
        }
        // An unknown content type fails the call even though the view has already been counted.
        auto content_type = content_type_from_column(rows->text(0, 4));
        if (!content_type) return propagate(content_type);
        const auto max_views = rows->optional_integer(0, 8);
        return ViewOutcome(models::NoteResponse{
            .id = std::string(id),
            .encrypted_content = rows->text(0, 1),
            .salt = rows->text(0, 2),
            .nonce = rows->text(0, 3),
            .content_type = *content_type,
            .created_at = rows->integer(0, 5),
            .expires_at = rows->optional_integer(0, 6),
            .view_count = saturate_to_int32(rows->integer(0, 7)),
            .max_views = max_views ? std::optional(saturate_to_int32(*max_views)) : std::nullopt,
            .image_token = {},
            .image_token_expires = 0,
            .deletable = rows->boolean(0, 9),
        });
    }

    // A plain read: a status never counts a view or retires a note, even an expired one.
    Result<StatusOutcome> note_status(std::string_view id, std::int64_t now) override {
        // Reads one row without a transaction; nothing is written.
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        auto rows = (*connection)->run(kNoteStatus, Parameters().text(id));
        if (!rows) return propagate(rows);
        if (rows->count() != 1) return fail("The status of a note returned no row");
        // A null column 3 means no stored note; column 4 then says why.
        if (rows->is_null(0, 3)) {
            auto absence = absence_from_column(rows->text(0, 4));
            if (!absence) return propagate(absence);
            return StatusOutcome(*absence);
        }
        // Expiry and remaining views are judged against `now` from the stored columns, by the
        // caller's rules.
        return status_from_columns(rows->integer(0, 0), rows->optional_integer(0, 1), rows->optional_integer(0, 2),
                                   std::string(rows->text(0, 3)), now);
    }

    // Runs two statements outside a transaction; the hash passed to the delete keeps that pair
    // correct.
    Result<Deletion> delete_note(std::string_view id, const TokenHash& offered) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        // The hash is compared here, in constant time; the delete then names it, so a note deleted
        // (or replaced) in between is not deleted by this request.
        auto stored = (*connection)->run(kSelectTokenHash, Parameters().text(id));
        if (!stored) return propagate(stored);
        // No row means no stored note, whether it never existed or is already gone.
        if (stored->count() == 0) return Deletion::NotFound;
        // A note stored without a token hash can never be deleted this way, whatever the client
        // offers.
        if (stored->is_null(0, 0) || !same_hash(stored->bytes(0, 0), offered)) return Deletion::WrongToken;
        auto deleted = (*connection)->run(kDeleteNote, Parameters().text(id).bytes(offered));
        if (!deleted) return propagate(deleted);
        // Zero rows changed means the note vanished, or its hash changed, between the two
        // statements.
        return deleted->changed() == 1 ? Deletion::Deleted : Deletion::NotFound;
    }

    // Same flow as `insert`: quota first, then the report row, then its note IDs, all in one
    // transaction.
    Result<Insertion> insert_report(std::string_view id, const models::AbuseReportRequest& report, std::int64_t now,
                                    std::optional<StorageQuota> quota) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        Insertion outcome = Insertion::IdTaken;
        auto written = in_transaction(**connection, [&]() -> Result<bool> {
            auto room = has_room(**connection, quota);
            if (!room || !*room) {
                if (room) outcome = Insertion::NoRoom;
                return room;
            }
            Parameters row;
            row.text(id).text(report.reason);
            // Optional fields are sent as SQL nulls, which keeps the parameter count fixed.
            report.description ? row.text(*report.description) : row.null();
            report.reporter_email ? row.text(*report.reporter_email) : row.null();
            row.integer(now);
            auto inserted = (*connection)->run(kInsertReport, row);
            if (!inserted) return propagate(inserted);
            // The report ID is already in use: the body returns `false` with `IdTaken`, and
            // nothing is written.
            if (inserted->changed() == 0) return false;
            // Note IDs are numbered from 0 in the order given, e.g. ["a", "b"] get positions 0 and
            // 1. A failure on any of them rolls back the whole report.
            std::int64_t position = 0;
            for (const auto& note_id : report.note_ids) {
                auto done = (*connection)->run(kInsertReportNote, Parameters().text(id).integer(position++).text(note_id));
                if (!done) return propagate(done);
            }
            outcome = Insertion::Stored;
            return true;
        });
        if (!written) return propagate(written);
        return outcome;
    }

    // The database numbers contact messages itself, so the only `false` path is a lack of room,
    // and that is the outcome set first.
    Result<Insertion> insert_contact(const models::ContactRequest& message, std::int64_t now,
                                     std::optional<StorageQuota> quota) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        Insertion outcome = Insertion::NoRoom;
        auto written = in_transaction(**connection, [&]() -> Result<bool> {
            auto room = has_room(**connection, quota);
            if (!room || !*room) return room;
            auto done = (*connection)->run(
                kInsertContact,
                Parameters().text(message.name).text(message.email).text(message.subject).text(message.message).integer(now));
            if (!done) return propagate(done);
            outcome = Insertion::Stored;
            return true;
        });
        if (!written) return propagate(written);
        return outcome;
    }

    // Expired notes are retired first, and then retired IDs older than the retention period are
    // forgotten. Only the number retired is returned. Batches already run are not undone if a
    // later one fails.
    Result<std::int64_t> purge_expired(std::int64_t now) override {
        auto retired = in_batches(kRetireExpired, now);
        if (!retired) return retired;
        // Only IDs retired before `now` minus the retention period are forgotten.
        auto forgotten = in_batches(kForgetRetired, now - retired_id_retention_seconds);
        if (!forgotten) return propagate(forgotten);
        return retired;
    }

    // Reports are purged before contact messages; if the reports fail, contacts are not tried.
    Result<std::int64_t> purge_old_messages(std::int64_t received_before) override {
        auto reports = in_batches(kForgetReports, received_before);
        if (!reports) return reports;
        auto contacts = in_batches(kForgetContacts, received_before);
        if (!contacts) return contacts;
        return *reports + *contacts;
    }

    // A successful resolve and its audit entry commit together, or not at all.
    Result<Resolution> resolve_report(std::string_view id, std::int64_t now, std::string_view actor) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        Resolution outcome = Resolution::NotFound;
        auto written = in_transaction(**connection, [&]() -> Result<bool> {
            auto resolved = (*connection)->run(kResolveReport, Parameters().text(id).integer(now));
            if (!resolved) return propagate(resolved);
            // One changed row means this call resolved the report.
            if (resolved->changed() == 1) {
                outcome = Resolution::Resolved;
                return audited(**connection, {now, std::string(audit_resolve), std::string(id), std::string(actor)});
            }
            // Nothing changed, so the body returns `false`. The existence check only tells
            // "already resolved" apart from "no such report".
            auto exists = (*connection)->run(kReportExists, Parameters().text(id));
            if (!exists) return propagate(exists);
            outcome = exists->count() == 1 ? Resolution::AlreadyResolved : Resolution::NotFound;
            return false;
        });
        if (!written) return propagate(written);
        return outcome;
    }

    // The delete, the retirement marked as removed, and the audit entry share one transaction.
    Result<Takedown> take_down_note(std::string_view id, std::int64_t now, std::string_view actor) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        Takedown outcome = Takedown::NotFound;
        auto written = in_transaction(**connection, [&]() -> Result<bool> {
            // The delete waits for a view of the note in progress on any instance, then removes it.
            auto deleted = (*connection)->run(kTakeDownNote, Parameters().text(id));
            if (!deleted) return propagate(deleted);
            // The boolean tells the retire statement whether the delete actually removed a stored
            // note.
            auto retired = (*connection)->run(kRetireRemoved, Parameters().text(id).integer(now).boolean(deleted->changed() == 1));
            if (!retired) return propagate(retired);
            // Only a newly recorded takedown is audited; a repeated one is not.
            if (retired->changed() == 1) {
                outcome = Takedown::TakenDown;
                return audited(**connection, {now, std::string(audit_takedown), std::string(id), std::string(actor)});
            }
            auto status = (*connection)->run(kNoteStatus, Parameters().text(id));
            if (!status) return propagate(status);
            // Column 4 of the status row holds the absence text, as in `note_status`.
            outcome = status->count() == 1 && status->text(0, 4) == "removed" ? Takedown::AlreadyRemoved : Takedown::NotFound;
            return false;
        });
        if (!written) return propagate(written);
        return outcome;
    }

    Result<std::vector<StoredContact>> contact_messages(std::size_t limit) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        // The caller's limit is converted by `row_limit` before it is bound as the statement's
        // integer.
        auto rows = (*connection)->run(kContactMessages, Parameters().integer(row_limit(limit)));
        if (!rows) return propagate(rows);
        std::vector<StoredContact> messages;
        for (int row = 0; row < rows->count(); ++row) {
            // Columns are read by position in the field order of `StoredContact`, so the
            // statement's column order must match it.
            messages.push_back(StoredContact{rows->integer(row, 0), rows->integer(row, 1), rows->text(row, 2),
                                             rows->text(row, 3), rows->text(row, 4), rows->text(row, 5)});
        }
        return messages;
    }

    Result<void> append_audit(const AuditEntry& entry) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        // A single insert, so it runs without an explicit transaction.
        auto done = audited(**connection, entry);
        if (!done) return propagate(done);
        return {};
    }

    Result<std::vector<AuditEntry>> audit_entries(std::size_t limit) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        auto rows = (*connection)->run(kAuditEntries, Parameters().integer(row_limit(limit)));
        if (!rows) return propagate(rows);
        std::vector<AuditEntry> entries;
        for (int row = 0; row < rows->count(); ++row) {
            entries.push_back(AuditEntry{rows->integer(row, 0), rows->text(row, 1), rows->text(row, 2), rows->text(row, 3)});
        }
        return entries;
    }

    // Each of these reads one integer on its own lease.
    Result<std::int64_t> stored_bytes() override { return read_integer(kStoredBytes); }

    Result<std::int64_t> count_notes() override { return read_integer(kNoteCount); }

    Result<void> check_ready() override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        auto rows = (*connection)->run(kSchemaVersion, {});
        if (!rows) return propagate(rows);
        // An empty version table means the schema was never set up; `migrate` always records a
        // row.
        if (rows->count() == 0) return fail("The database records no schema version");
        return {};
    }

private:
    // The one integer a statement without parameters yields.
    Result<std::int64_t> read_integer(const StatementText& statement) {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        auto rows = (*connection)->run(statement, {});
        if (!rows) return propagate(rows);
        return rows->integer(0, 0);
    }

    Result<std::vector<StoredReport>> read_reports(std::optional<std::string_view> id, std::size_t limit) override {
        auto connection = pool_.acquire();
        if (!connection) return propagate(connection);
        Parameters parameters;
        // With no ID, a null is bound in its place, so the statement always takes two parameters.
        id ? parameters.text(*id) : parameters.null();
        auto rows = (*connection)->run(kReports, parameters.integer(row_limit(limit)));
        if (!rows) return propagate(rows);
        std::vector<StoredReport> reports;
        for (int row = 0; row < rows->count(); ++row) {
            const auto optional_text = [&rows, row](int column) {
                return rows->is_null(row, column) ? std::nullopt : std::optional(rows->text(row, column));
            };
            // For each row, `gather_report_row` gets the report ID, a builder for a new report,
            // and the optional note ID in column 6.
            gather_report_row(
                reports, rows->text(row, 0),
                [&] {
                    return StoredReport{rows->text(row, 0), rows->integer(row, 1), rows->optional_integer(row, 2), {},
                                        rows->text(row, 3), optional_text(4), optional_text(5)};
                },
                optional_text(6));
        }
        return reports;
    }

    // Runs a batch statement until a batch comes back short; yields the rows changed in all.
    Result<std::int64_t> in_batches(const StatementText& statement, std::int64_t before) {
        std::int64_t total = 0;
        while (true) {
            auto connection = pool_.acquire();
            if (!connection) return propagate(connection);
            auto rows = (*connection)->run(statement, Parameters().integer(before).integer(kPurgeBatch));
            if (!rows) return propagate(rows);
            total += rows->changed();
            if (rows->changed() < kPurgeBatch) return total;
        }
    }

    ConnectionPool pool_;
};

}  // namespace

Result<std::unique_ptr<NoteStore>> open_postgres_store(const PostgresSettings& settings) {
    auto store = std::make_unique<PostgresNoteStore>(settings.timeout);
    // At least one connection is opened, even when the settings ask for zero.
    for (std::size_t index = 0; index < std::max<std::size_t>(settings.connections, 1); ++index) {
        auto connection = Connection::open(settings.uri, settings.timeout);
        if (!connection) return propagate(connection);
        // Only the first connection migrates. The schema's advisory lock keeps several starting
        // instances from migrating at once.
        if (index == 0) {
            auto migrated = postgres::migrate(*connection, postgres::current_schema_version, settings.schema_changes);
            if (!migrated) return propagate(migrated);
        }
        // Statements are prepared after migrating because `migrate` ends by deallocating every
        // statement prepared on that connection. Any failure returns the error, and the
        // connections opened so far are closed along with the store.
        if (auto prepared = prepare_all(*connection); !prepared) return propagate(prepared);
        store->pool().add(std::make_unique<Connection>(std::move(*connection)));
    }
    return std::unique_ptr<NoteStore>(std::move(store));
}

}  // namespace quillbox::server
