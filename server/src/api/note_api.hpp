#pragma once

// The exchanges of the service, free of HTTP plumbing: each takes what the request carries (path
// parameter, body bytes) and yields the status and body to answer with.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto.hpp"
#include "note_store.hpp"
#include "reply.hpp"

namespace quillbox::server {

// Unix seconds now; injected so that tests can move time.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_seconds();

// An error and its causes on one line, for the operator's log.
std::string describe(const Error& error);

// How long an image token handed out with a note stays valid.
inline constexpr std::int64_t image_token_lifetime_seconds = 300;

struct ApiLimits {
    // Bytes the store may hold in all (notes, reports, contact messages); none: no quota. A write counts
    // for its whole body, checked in the transaction that stores it (see StorageQuota).
    std::optional<std::int64_t> max_storage_bytes;
    // The largest body the service accepts (see StorageQuota::largest_incoming); none: as large as the
    // quota, which makes a store that shares its database take turns for every checked write.
    std::optional<std::int64_t> max_body_bytes = std::nullopt;
};

// What the store holds, for the operator's figures.
struct StoredFigures {
    std::int64_t notes = 0;
    std::int64_t bytes = 0;
};

// Thread-safe: the HTTP layer calls every method from several threads at once, and each blocks until
// its storage work is done, but the create, which hands its answer on once the note is on disk, and the
// view, which offloads what blocks.
class ReadinessProbe;

class NoteApi {
public:
    NoteApi(NoteStore& store, Clock clock, crypto::RandomSource random, ApiLimits limits = {});
    ~NoteApi();

    // Takes the body: the note's content takes over its storage, so that a large note is not held twice.
    // Called on a thread that may block; the answer goes to `done` once the note is on disk, from
    // whichever thread has it (see NoteStore::insert_note), so that no thread waits for the commit. The
    // second form waits for it.
    void create_note(std::string body, ReplyDone done);
    Reply create_note(std::string body);
    // The bytes a view holds at its peak to answer a note whose stored content has `content_bytes`:
    // the content as read, and the answer's text made from it.
    static std::size_t view_answer_peak_bytes(std::size_t content_bytes);
    // How many times its body's size a create holds at its peak.
    std::size_t create_body_copies() const { return store_.content_copies_while_inserting(); }
    // For the metrics: the store's connection pool, if it has one.
    std::optional<PoolFigures> pool_figures() const { return store_.pool_figures(); }
    // Counts a view without blocking: what blocks goes to `offload`, and the answer to `done`, on a
    // thread and with a promptness that NoteStore::view_note describes; the second form waits for it.
    // Before the view is claimed, `reserve` is asked for the bytes the answer holds at its peak (the
    // note's content and the answer made from it); when it refuses, the answer is a 503 and no view
    // is counted.
    void view_note(std::string_view id, Offload offload, Reservation reserve, ReplyDone done);
    Reply view_note(std::string_view id);
    // Whether a note can be viewed, and how often more, without counting a view: for the view page,
    // which must not use up a view when a link scanner opens it.
    Reply note_status(std::string_view id);
    Reply delete_note(std::string_view id, std::string_view body);
    Reply report_abuse(std::string_view body);
    Reply contact(std::string_view body);

    // 200 when the database answers; 503 (the cause for the log in `fault`) when it does not.
    Reply readiness();
    // The same, answered on a thread of its own, one check at a time however many probes wait (see
    // ReadinessProbe), so that no database thread is asked for it.
    void readiness(ReplyDone done);

    // The periodic sweep: retires expired notes. Yields how many, or the storage error.
    Result<std::int64_t> purge_expired();
    // The periodic sweep: forgets reports and contact messages older than `retention_days`. Yields how
    // many, or the storage error.
    Result<std::int64_t> purge_old_messages(std::int64_t retention_days);

    // Notes and bytes stored; counts every note, so for the periodic sweep rather than each request.
    Result<StoredFigures> stored_figures();

private:
    struct Creating;

    // The quota a write of `incoming` bytes meets; none without one.
    std::optional<StorageQuota> quota_for(std::size_t incoming) const;
    // Stores the note under a new random ID; under another one again while the ID is taken.
    void insert_under_new_id(std::shared_ptr<Creating> creating);

    NoteStore& store_;
    Clock clock_;
    crypto::RandomSource random_;
    ApiLimits limits_;
    // Last: its thread checks the store until it is gone.
    std::unique_ptr<ReadinessProbe> readiness_probe_;
};

}  // namespace quillbox::server
