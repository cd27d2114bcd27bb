#pragma once

// The service's durable state: notes, the IDs of notes that expired, were viewed up or were taken
// down by the moderators (so that they answer "gone" or "removed" for a while instead of "not found"),
// abuse reports and contact messages, and the moderators' audit trail. Every change is committed (and
// synced) before its method returns, or before its outcome is handed on.

#include <quillbox/app/models.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "offload.hpp"
#include "secrets.hpp"
#include "wait_for.hpp"

namespace quillbox::server {

// How long the ID of an expired, viewed-up or taken-down note keeps answering "gone" (or "removed")
// rather than "not found".
inline constexpr std::int64_t retired_id_retention_seconds = 30 * 86'400;

// See NoteStore::view_note: a note this small takes microseconds to answer, where the largest take
// tens of milliseconds.
inline constexpr std::size_t view_done_on_store_thread_below = 16 * 1024;

// The service's storage quota as one write meets it: the write is refused unless the bytes stored and
// `incoming` together stay within `max_bytes`. The store checks it in the transaction that writes, so
// that writes side by side, on one instance or several, cannot pass it together.
struct StorageQuota {
    std::int64_t max_bytes = 0;
    // What the write counts for: its whole request body, never less than what it stores.
    std::int64_t incoming = 0;
    // The most any one write may count for: below the quota by more than a few of these, a store whose
    // instances would have to take turns for every check may let writes run side by side.
    std::int64_t largest_incoming = 0;
};

struct NewNote {
    std::string_view id;
    const models::CreateNoteRequest& content;
    std::optional<TokenHash> deletion_token_hash;
    std::int64_t created_at = 0;
    // Unix seconds from which the note no longer exists; none: it never expires.
    std::optional<std::int64_t> expires_at;
    // None: no quota.
    std::optional<StorageQuota> quota = std::nullopt;
};

// NoRoom: the write would pass the storage quota, and nothing of it is stored.
enum class Insertion { Stored, IdTaken, NoRoom };
// Receives the outcome of an insertion; see NoteStore::insert_note.
using InsertDone = std::move_only_function<void(Result<Insertion>)>;
// Gone: expired or viewed up; Removed: taken down by the moderators.
enum class Absence { NotFound, Gone, Removed };
enum class Deletion { Deleted, NotFound, WrongToken };

// What the service tells about a note without counting a view: views left (none: no limit), the Unix
// second of its expiry (none: never) and its key-derivation salt, which a reader's page uses to derive
// the key while the reader decides (the salt is no secret: without the sealed content it opens nothing).
struct NoteStatus {
    std::optional<std::int64_t> remaining_views;
    std::optional<std::int64_t> expires_at;
    std::string salt;
};
using StatusOutcome = std::variant<NoteStatus, Absence>;

// A viewed note: every member of the response but the image token and its expiry, which the store
// knows nothing of.
// NoRoom: the note was found but its answer had no room (see NoteStore::view_note); no view counted.
struct NoRoom {
    bool operator==(const NoRoom&) const = default;
};
using ViewOutcome = std::variant<models::NoteResponse, Absence, NoRoom>;
// Receives the outcome of a view; see NoteStore::view_note.
using ViewDone = std::move_only_function<void(Result<ViewOutcome>)>;
// Asked for room in memory for `bytes` before the work that needs it changes anything; false: no room.
using Reservation = std::move_only_function<bool(std::size_t bytes)>;
// A reservation that always has room, for callers that bound memory otherwise.
inline bool always_room(std::size_t) { return true; }

// An abuse report as the moderators read it. The description may carry a note password: it is shown
// to moderators and never logged.
struct StoredReport {
    std::string id;
    std::int64_t received_at = 0;
    // None while the report is open.
    std::optional<std::int64_t> resolved_at;
    std::vector<std::string> note_ids;
    std::string reason;
    std::optional<std::string> description;
    std::optional<std::string> reporter_email;

    bool operator==(const StoredReport&) const = default;
};

struct StoredContact {
    std::int64_t id = 0;
    std::int64_t received_at = 0;
    std::string name;
    std::string email;
    std::string subject;
    std::string message;

    bool operator==(const StoredContact&) const = default;
};

// One line of the moderators' audit trail: what was done to which report or note, never any text of
// a report or message, and who did it.
struct AuditEntry {
    std::int64_t at = 0;
    std::string action;
    std::string target;
    // The moderator's login name or the name they gave; empty in entries from before it was recorded.
    std::string actor;

    bool operator==(const AuditEntry&) const = default;
};

// The audit actions the store writes itself, in the transaction of the change.
inline constexpr std::string_view audit_resolve = "resolve";
inline constexpr std::string_view audit_takedown = "takedown";

enum class Resolution { Resolved, AlreadyResolved, NotFound };
// AlreadyRemoved: taken down before; NotFound: neither stored nor retired.
enum class Takedown { TakenDown, AlreadyRemoved, NotFound };

// The service's storage, whatever the database behind it. Every method may be called from many threads
// at once and blocks until its change is committed (and synced) or has failed; but an insertion, which
// may hand its outcome on instead of waiting for it, and a view, which never blocks and hands its
// outcome on once it is.
// What a pool of database connections went through since the start.
struct PoolFigures {
    std::size_t connections = 0;
    std::size_t in_use = 0;
    // Calls that found every connection busy, and the time they spent waiting for one, in all.
    std::uint64_t waits = 0;
    double wait_seconds = 0;
};

class NoteStore {
public:
    virtual ~NoteStore() = default;

    // IdTaken when the ID belongs to a stored or a retired note; NoRoom when it would pass `note.quota`.
    // Called on a thread that may block; the
    // outcome goes to `done` once the note is on disk (or has failed), on this thread or on a thread of
    // the store's own, so that a store whose writes wait for a shared commit holds no thread meanwhile:
    // `done` must then be quick, and what `note` refers to must stay as it is until `done` has run.
    virtual void insert_note(const NewNote& note, InsertDone done) = 0;
    // The same, waiting for the outcome.
    Result<Insertion> insert_note(const NewNote& note) {
        return wait_for<Result<Insertion>>([&](auto done) { insert_note(note, std::move(done)); });
    }
    // How many copies of a large note's content are in memory at the peak of `insert_note`, the
    // caller's own included: what a create's body counts for against the service's in-flight budget.
    virtual std::size_t content_copies_while_inserting() const = 0;

    // Counts one view atomically. A note at or past its expiry is retired and Gone; a note whose last
    // allowed view this is, is returned and retired in the same transaction.
    //
    // Called where nothing may block: what blocks goes to `offload`, and the outcome to `done` rather
    // than back to the caller, so that a store whose writes wait for a shared commit holds no thread
    // meanwhile. `done` runs on an offloaded thread, or on a thread of the store's own once the view
    // is on disk (or known to find nothing); the latter only for a note whose content is under
    // `view_done_on_store_thread_below` bytes, since the store's thread waits for `done`, and what a
    // caller does with a note takes time that grows with it.
    //
    // Once the note is found, and before its view is claimed or its content read, `reserve` is asked
    // for room for the bytes of its stored content (what the caller holds to answer it grows with
    // them); when it refuses, the outcome is NoRoom and no view is counted.
    virtual void view_note(std::string_view id, std::int64_t now, Offload offload, Reservation reserve, ViewDone done) = 0;
    // The same, waiting for the outcome, with room for any note.
    Result<ViewOutcome> view_note(std::string_view id, std::int64_t now) {
        return wait_for_offloaded<Result<ViewOutcome>>(
            [&](Offload offload, auto done) { view_note(id, now, std::move(offload), always_room, std::move(done)); });
    }

    // Reads a note's status without counting a view or changing anything: an expired or used-up note
    // is Gone, as a view would find it.
    virtual Result<StatusOutcome> note_status(std::string_view id, std::int64_t now) = 0;

    // Deletes the note if `offered` is the hash of its deletion token. A note without a token is never
    // deleted this way.
    virtual Result<Deletion> delete_note(std::string_view id, const TokenHash& offered) = 0;

    // With a quota (none: no quota), a write that would pass it is NoRoom. A contact message has no ID
    // to be taken: it is Stored or NoRoom.
    virtual Result<Insertion> insert_report(std::string_view id, const models::AbuseReportRequest& report,
                                            std::int64_t now, std::optional<StorageQuota> quota) = 0;
    virtual Result<Insertion> insert_contact(const models::ContactRequest& message, std::int64_t now,
                                             std::optional<StorageQuota> quota) = 0;

    // Retires every note expired at `now` and forgets retired IDs past their retention, a small batch
    // per transaction so that other requests are served in between. Yields the number of notes retired.
    virtual Result<std::int64_t> purge_expired(std::int64_t now) = 0;

    // Forgets reports and contact messages received at or before `received_before`, a small batch per
    // transaction; reports go whether resolved or not, since they may hold note passwords. Yields the
    // number of reports and messages forgotten.
    virtual Result<std::int64_t> purge_old_messages(std::int64_t received_before) = 0;

    // The moderators' side. Lists are bounded by `limit` rows.
    // Open reports, oldest first.
    Result<std::vector<StoredReport>> open_reports(std::size_t limit) { return read_reports(std::nullopt, limit); }
    Result<std::optional<StoredReport>> find_report(std::string_view id) {
        auto reports = read_reports(id, 1);
        if (!reports) return propagate(reports);
        if (reports->empty()) return std::nullopt;
        return std::move(reports->front());
    }
    // Marks an open report resolved and writes its audit entry, naming `actor`, in the same transaction.
    virtual Result<Resolution> resolve_report(std::string_view id, std::int64_t now, std::string_view actor) = 0;
    // Deletes a stored note's content and retires its ID as removed, or marks an already retired ID
    // removed; writes the audit entry, naming `actor`, in the same transaction. Later views and statuses
    // find it Removed.
    virtual Result<Takedown> take_down_note(std::string_view id, std::int64_t now, std::string_view actor) = 0;
    // Contact messages, oldest first.
    virtual Result<std::vector<StoredContact>> contact_messages(std::size_t limit) = 0;
    virtual Result<void> append_audit(const AuditEntry& entry) = 0;
    // The latest `limit` audit entries, oldest first.
    virtual Result<std::vector<AuditEntry>> audit_entries(std::size_t limit) = 0;

    // Bytes held by notes, reports and contact messages, as counted when they were stored.
    virtual Result<std::int64_t> stored_bytes() = 0;

    // Notes stored (not yet retired). Counts every row: for the periodic figures, not for each request.
    virtual Result<std::int64_t> count_notes() = 0;

    // Whether the database answers with this service's tables: one small read, no write and no write
    // lock, cheap enough for a load balancer to ask every few seconds.
    virtual Result<void> check_ready() = 0;

    // The connection pool's figures, for an engine that lends connections from one; none otherwise.
    virtual std::optional<PoolFigures> pool_figures() const { return std::nullopt; }

protected:
    // The report `id`, or without one the open reports, oldest first; at most `limit`.
    virtual Result<std::vector<StoredReport>> read_reports(std::optional<std::string_view> id, std::size_t limit) = 0;
};

}  // namespace quillbox::server
