#pragma once

// The service's durable state in one SQLite database: notes, the IDs of notes that expired or were
// viewed up (so that they answer "gone" for a while instead of "not found"), abuse reports and contact
// messages. Every change is committed (and synced) before its method returns.

#include <quillbox/app/models.hpp>

#include <cstdint>
#include <memory>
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

class NoteStore {
public:
    // Opens or creates the database in WAL mode with full syncing, and its tables.
    static Result<NoteStore> open(const std::string& path);

    NoteStore(NoteStore&&) noexcept;
    NoteStore& operator=(NoteStore&&) noexcept;
    ~NoteStore();

    // IdTaken when the ID belongs to a stored or a retired note.
    Result<Insertion> insert_note(const NewNote& note);

    // Counts one view atomically. A note at or past its expiry is retired and Gone; a note whose last
    // allowed view this is, is returned and retired in the same transaction.
    Result<ViewOutcome> view_note(std::string_view id, std::int64_t now);

    // Reads a note's status without counting a view or changing anything: an expired or used-up note
    // is Gone, as a view would find it.
    Result<StatusOutcome> note_status(std::string_view id, std::int64_t now);

    // Deletes the note if `offered` is the hash of its deletion token. A note without a token is never
    // deleted this way.
    Result<Deletion> delete_note(std::string_view id, const TokenHash& offered);

    Result<Insertion> insert_report(std::string_view id, const models::AbuseReportRequest& report, std::int64_t now);
    Result<void> insert_contact(const models::ContactRequest& message, std::int64_t now);

    // Retires every note expired at `now` and forgets retired IDs past their retention. Yields the
    // number of notes retired.
    Result<std::int64_t> purge_expired(std::int64_t now);

private:
    struct State;
    explicit NoteStore(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace quillbox::server
