#pragma once

// The service's durable state: notes, the IDs of notes that expired or were viewed up (so that they
// answer "gone" for a while instead of "not found"), abuse reports and contact messages. Every change
// is committed (and synced) before its method returns.

#include <quillbox/app/models.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "secrets.hpp"

namespace quillbox::server {

// How long the ID of an expired or viewed-up note keeps answering "gone" rather than "not found".
inline constexpr std::int64_t retired_id_retention_seconds = 30 * 86'400;

struct NewNote {
    std::string_view id;
    const models::CreateNoteRequest& content;
    std::optional<TokenHash> deletion_token_hash;
    std::int64_t created_at = 0;
    // Unix seconds from which the note no longer exists; none: it never expires.
    std::optional<std::int64_t> expires_at;
};

enum class Insertion { Stored, IdTaken };
enum class Absence { NotFound, Gone };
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
using ViewOutcome = std::variant<models::NoteResponse, Absence>;

// The service's storage, whatever the database behind it. Every method may be called from many threads
// at once and blocks until its change is committed (and synced) or has failed.
class NoteStore {
public:
    virtual ~NoteStore() = default;

    // IdTaken when the ID belongs to a stored or a retired note.
    virtual Result<Insertion> insert_note(const NewNote& note) = 0;

    // Counts one view atomically. A note at or past its expiry is retired and Gone; a note whose last
    // allowed view this is, is returned and retired in the same transaction.
    virtual Result<ViewOutcome> view_note(std::string_view id, std::int64_t now) = 0;

    // Reads a note's status without counting a view or changing anything: an expired or used-up note
    // is Gone, as a view would find it.
    virtual Result<StatusOutcome> note_status(std::string_view id, std::int64_t now) = 0;

    // Deletes the note if `offered` is the hash of its deletion token. A note without a token is never
    // deleted this way.
    virtual Result<Deletion> delete_note(std::string_view id, const TokenHash& offered) = 0;

    virtual Result<Insertion> insert_report(std::string_view id, const models::AbuseReportRequest& report,
                                            std::int64_t now) = 0;
    virtual Result<void> insert_contact(const models::ContactRequest& message, std::int64_t now) = 0;

    // Retires every note expired at `now` and forgets retired IDs past their retention, a small batch
    // per transaction so that other requests are served in between. Yields the number of notes retired.
    virtual Result<std::int64_t> purge_expired(std::int64_t now) = 0;

    // Bytes held by notes, reports and contact messages, as counted when they were stored.
    virtual Result<std::int64_t> stored_bytes() = 0;

    // Notes stored (not yet retired). Counts every row: for the periodic figures, not for each request.
    virtual Result<std::int64_t> count_notes() = 0;

    // Whether the database answers with this service's tables: one small read, no write and no write
    // lock, cheap enough for a load balancer to ask every few seconds.
    virtual Result<void> check_ready() = 0;
};

}  // namespace quillbox::server
