#include "note_api.hpp"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <utility>

#include "readiness_probe.hpp"
#include "reply.hpp"
#include "request_checks.hpp"
#include "secret.hpp"
#include "offload.hpp"
#include "wait_for.hpp"

namespace quillbox::server {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// IDs are 128 random bits, so a second attempt is already a sign of a broken random source.
constexpr int kIdAttempts = 3;

Reply internal_error(std::string fault) {
    Reply reply = error_reply(500, "INTERNAL_ERROR", "Internal server error");
    reply.fault = std::move(fault);
    return reply;
}

// A database that cannot serve for now is the service's to wait out (503, which the client is told to
// try again later); any other storage error is a fault (500).
Reply storage_failure(const Error& error) {
    if (error.unavailable()) return database_unavailable("storage: " + describe(error));
    Reply reply = internal_error("storage: " + describe(error));
    reply.database_fault = DatabaseFault::failed;
    return reply;
}

Reply storage_full() {
    return error_reply(507, "INSUFFICIENT_STORAGE", "The service has no room for more data", Refused::storage_full);
}

Reply random_failure(const std::error_code& error) { return internal_error("random source: " + error.message()); }

// The record that was read, or the 400 that says why the body holds none.
template <typename Record>
std::expected<Record, Reply> decoded(std::expected<Record, models::DecodeError> record) {
    if (!record) {
        return std::unexpected(
            error_reply(400, "INVALID_BODY", fmt::format("Invalid request body: {}", record.error().to_string())));
    }
    return std::move(*record);
}

Reply rejected(const Rejection& rejection) { return error_reply(400, rejection.code, rejection.message); }

// A taken-down note answers 410 too, but with its own code and words, so that a reader learns that the
// note did not simply run out.
Reply absence_reply(Absence absence) {
    switch (absence) {
        case Absence::Gone: return error_reply(410, "NOTE_GONE", "Note has expired or reached view limit", Refused::note_missing);
        case Absence::Removed:
            return error_reply(410, "NOTE_REMOVED", "Note was removed by the service's moderators", Refused::note_missing);
        case Absence::NotFound: break;
    }
    return error_reply(404, "NOTE_NOT_FOUND", "Note not found", Refused::note_missing);
}

// The answer to a view; `image_token` is for the note's images, valid from `now`.
Reply view_reply(Result<ViewOutcome> outcome, std::string image_token, std::int64_t now) {
    if (!outcome) return storage_failure(outcome.error());
    if (const auto* absence = std::get_if<Absence>(&*outcome)) return absence_reply(*absence);
    if (std::holds_alternative<NoRoom>(*outcome)) {
        return error_reply(503, "OVERLOADED", "The service has no room to answer this note now; try again shortly", Refused::try_later);
    }
    auto& note = std::get<models::NoteResponse>(*outcome);
    note.image_token = std::move(image_token);
    note.image_token_expires = now + image_token_lifetime_seconds;
    return json_reply(200, models::write(note));
}

}  // namespace

std::string describe(const Error& error) {
    std::string text = error.message();
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        text.append(": ").append(cause->message());
    }
    return text;
}

std::int64_t system_clock_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

NoteApi::NoteApi(NoteStore& store, Clock clock, crypto::RandomSource random, ApiLimits limits)
    : store_(store),
      clock_(std::move(clock)),
      random_(std::move(random)),
      limits_(limits),
      readiness_probe_(std::make_unique<ReadinessProbe>([this] { return readiness(); })) {}

NoteApi::~NoteApi() = default;

std::optional<StorageQuota> NoteApi::quota_for(std::size_t incoming) const {
    if (!limits_.max_storage_bytes) return std::nullopt;
    const std::int64_t max_bytes = *limits_.max_storage_bytes;
    return StorageQuota{.max_bytes = max_bytes,
                        .incoming = static_cast<std::int64_t>(incoming),
                        .largest_incoming = limits_.max_body_bytes.value_or(max_bytes)};
}

// A create between its checks and its answer: what each attempt to store it needs.
struct NoteApi::Creating {
    models::CreateNoteRequest content;
    std::string token;
    std::string id;
    // What the store is given: it refers to `content` and to `id`, which each attempt draws anew.
    NewNote note;
    int attempts = 0;
    ReplyDone done;

    Creating(models::CreateNoteRequest request, std::string deletion_token, std::int64_t now, ReplyDone answer)
        : content(std::move(request)), token(std::move(deletion_token)),
          note{.id = {},
               .content = content,
               .deletion_token_hash = hash_token(token),
               .created_at = now,
               .expires_at = content.expires_in_days
                                 ? std::optional(now + static_cast<std::int64_t>(*content.expires_in_days) * kSecondsPerDay)
                                 : std::nullopt},
          done(std::move(answer)) {}
    Creating(const Creating&) = delete;
    Creating& operator=(const Creating&) = delete;
    ~Creating() { wipe(token); }
};

void NoteApi::create_note(std::string body, ReplyDone done) {
    const std::size_t body_size = body.size();
    // The content takes over the body's storage: a large note is held once, not twice.
    auto request = decoded(models::read_taking_body<models::CreateNoteRequest>(std::move(body)));
    std::string().swap(body);  // what the content did not take
    if (!request) return done(std::move(request.error()));
    if (auto rejection = check_create_note(*request)) return done(rejected(*rejection));

    auto token = random_url_safe_text(deletion_token_bytes, random_);
    if (!token) return done(random_failure(token.error()));
    auto creating = std::make_shared<Creating>(std::move(*request), std::move(*token), clock_(), std::move(done));
    creating->note.quota = quota_for(body_size);
    insert_under_new_id(std::move(creating));
}

void NoteApi::insert_under_new_id(std::shared_ptr<Creating> creating) {
    // The answer goes once the note and the token are gone: the note's memory counts against the
    // service's in-flight budget until the answer is back.
    const auto finish = [](std::shared_ptr<Creating>& finished, Reply reply) {
        ReplyDone done = std::move(finished->done);
        finished.reset();
        done(std::move(reply));
    };
    if (creating->attempts == kIdAttempts) {
        return finish(creating, internal_error(fmt::format("no unused note ID in {} attempts", kIdAttempts)));
    }
    ++creating->attempts;
    auto id = random_url_safe_text(note_id_bytes, random_);
    if (!id) return finish(creating, random_failure(id.error()));
    creating->id = std::move(*id);
    creating->note.id = creating->id;
    const NewNote note = creating->note;
    store_.insert_note(note, [this, creating = std::move(creating), finish](Result<Insertion> inserted) mutable {
        if (!inserted) return finish(creating, storage_failure(inserted.error()));
        // Here on the calling thread, or on the store's own, where an insertion only queues: a retry may
        // start from either.
        if (*inserted == Insertion::IdTaken) return insert_under_new_id(std::move(creating));
        if (*inserted == Insertion::NoRoom) return finish(creating, storage_full());
        Reply reply = json_reply(201, models::write(models::CreateNoteResponse{creating->id, creating->token}));
        finish(creating, std::move(reply));
    });
}

Reply NoteApi::create_note(std::string body) {
    return wait_for<Reply>([&](auto done) { create_note(std::move(body), std::move(done)); });
}

std::size_t NoteApi::view_answer_peak_bytes(std::size_t content_bytes) {
    // The members besides the content (ID, salt, nonce, token, figures) and the JSON around them.
    constexpr std::size_t kAnswerOverhead = 1024;
    return 2 * content_bytes + kAnswerOverhead;
}

void NoteApi::view_note(std::string_view id, Offload offload, Reservation reserve, ReplyDone done) {
    // Drawn before the view counts, so that a failing random source cannot use up a view.
    auto image_token = random_url_safe_text(image_token_bytes, random_);
    if (!image_token) return done(random_failure(image_token.error()));
    const std::int64_t now = clock_();
    Reservation answer_room = [reserve = std::move(reserve)](std::size_t content_bytes) mutable {
        return reserve(view_answer_peak_bytes(content_bytes));
    };
    store_.view_note(id, now, std::move(offload), std::move(answer_room),
                     [done = std::move(done), token = std::move(*image_token), now](Result<ViewOutcome> outcome) mutable {
                         done(view_reply(std::move(outcome), std::move(token), now));
                     });
}

Reply NoteApi::view_note(std::string_view id) {
    return wait_for_offloaded<Reply>(
        [&](Offload offload, auto done) { view_note(id, std::move(offload), always_room, std::move(done)); });
}

Reply NoteApi::note_status(std::string_view id) {
    auto outcome = store_.note_status(id, clock_());
    if (!outcome) return storage_failure(outcome.error());
    if (const auto* absence = std::get_if<Absence>(&*outcome)) return absence_reply(*absence);
    const auto& status = std::get<NoteStatus>(*outcome);
    const auto number_or_null = [](std::optional<std::int64_t> value) {
        return value ? std::to_string(*value) : std::string("null");
    };
    // The salt was checked to be strict base64 when the note was stored: nothing in it needs escaping.
    return json_reply(200, fmt::format(R"({{"remaining_views":{},"expires_at":{},"salt":"{}"}})",
                                       number_or_null(status.remaining_views), number_or_null(status.expires_at),
                                       status.salt));
}

Reply NoteApi::delete_note(std::string_view id, std::string_view body) {
    auto request = decoded(models::read<models::DeleteNoteRequest>(body));
    if (!request) return std::move(request.error());
    const TokenHash offered = hash_token(request->deletion_token);
    wipe(request->deletion_token);
    auto deletion = store_.delete_note(id, offered);
    if (!deletion) return storage_failure(deletion.error());
    switch (*deletion) {
        case Deletion::Deleted: return Reply{204, {}, {}};
        case Deletion::WrongToken: return error_reply(401, "INVALID_TOKEN", "Invalid deletion token");
        case Deletion::NotFound: break;
    }
    return error_reply(404, "NOTE_NOT_FOUND", "Note not found or already deleted", Refused::note_missing);
}

Reply NoteApi::report_abuse(std::string_view body) {
    auto request = decoded(models::read<models::AbuseReportRequest>(body));
    if (!request) return std::move(request.error());
    if (auto rejection = check_abuse_report(*request)) return rejected(*rejection);
    const std::int64_t now = clock_();
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        auto id = random_url_safe_text(report_id_bytes, random_);
        if (!id) return random_failure(id.error());
        auto inserted = store_.insert_report(*id, *request, now, quota_for(body.size()));
        if (!inserted) return storage_failure(inserted.error());
        if (*inserted == Insertion::NoRoom) return storage_full();
        if (*inserted == Insertion::Stored) {
            return json_reply(201, models::write(models::AbuseReportResponse{
                                       std::move(*id), "Thank you. The report will be reviewed."}));
        }
    }
    return internal_error(fmt::format("no unused report ID in {} attempts", kIdAttempts));
}

Reply NoteApi::contact(std::string_view body) {
    auto request = decoded(models::read<models::ContactRequest>(body));
    if (!request) return std::move(request.error());
    if (auto rejection = check_contact(*request)) return rejected(*rejection);
    auto stored = store_.insert_contact(*request, clock_(), quota_for(body.size()));
    if (!stored) return storage_failure(stored.error());
    if (*stored == Insertion::NoRoom) return storage_full();
    return json_reply(200, models::write(models::ContactResponse{"Thank you. Your message has been received."}));
}

Reply NoteApi::readiness() {
    if (auto ready = store_.check_ready(); !ready) return database_unavailable("storage: " + describe(ready.error()));
    return json_reply(200, R"({"status":"ready"})");
}

void NoteApi::readiness(ReplyDone done) { readiness_probe_->ask(std::move(done)); }

Result<std::int64_t> NoteApi::purge_expired() { return store_.purge_expired(clock_()); }

Result<StoredFigures> NoteApi::stored_figures() {
    auto notes = store_.count_notes();
    if (!notes) return propagate(notes);
    auto bytes = store_.stored_bytes();
    if (!bytes) return propagate(bytes);
    return StoredFigures{*notes, *bytes};
}

Result<std::int64_t> NoteApi::purge_old_messages(std::int64_t retention_days) {
    return store_.purge_old_messages(clock_() - retention_days * kSecondsPerDay);
}

}  // namespace quillbox::server
