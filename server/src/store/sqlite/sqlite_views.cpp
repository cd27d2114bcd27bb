#include "sqlite_views.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "sqlite_rows.hpp"
#include "stored_columns.hpp"

namespace quillbox::server::sqlite {
namespace {

// Writes queued for the writer from which a view is no longer handed to it whole (looked up, claimed
// and answered there) but found and answered on an offloaded thread, which waits for the commit, as a
// large note's is. Under load the writer, the one thread every write goes through, is what bounds the
// service: answers are then made by the offloaded threads side by side. Medians of alternating runs
// at 256 connections: 9,500 views/s with the writer answering up to 256 of them, 14,800 with this
// bound, 16,000 with the writer answering none (which costs more CPU per view at light load: 173
// against 153 µs at 4 connections).
constexpr std::size_t kViewsQueuedAtMost = 8;

// A view between its lookup and its claim: what the writer needs, and what it finds.
struct PendingView {
    PendingView(std::string note_id, std::int64_t at) : id(std::move(note_id)), now(at) {}

    // The note with its new view count, or why no view was left.
    Result<ViewOutcome> outcome(Result<void> written) {
        if (!written) return propagate(written);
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

Result<void> retire(Engine& engine, std::string_view id, std::int64_t now) {
    if (auto done = engine.write.delete_note.use().bind(1, id).run(); !done) return done;
    return engine.write.retire_note.use().bind(1, id).bind(2, now).run();
}

// The note's view count after this view, or none when no view is left. The last allowed view
// retires the note in the same transaction.
Result<std::optional<std::int64_t>> claim_view(Engine& engine, std::string_view id, std::int64_t now) {
    std::int64_t view_count = 0;
    bool last_allowed_view = false;
    {
        auto claim = engine.write.claim_view.use();
        claim.bind(1, id).bind(2, now);
        auto claimed = claim.step();
        if (!claimed) return propagate(claimed);
        if (!*claimed) return std::nullopt;
        view_count = claim.integer(0);
        const auto max_views = claim.optional_integer(1);
        last_allowed_view = max_views && view_count >= *max_views;
    }
    if (last_allowed_view) {
        if (auto retired = retire(engine, id, now); !retired) return propagate(retired);
    }
    return view_count;
}

// On the writer: claims the view, or learns why none is left. Sets its outputs, not adds to them,
// since the writer may run it again.
Result<void> take_view(Engine& engine, PendingView& view) {
    view.view_count.reset();
    auto claimed = claim_view(engine, view.id, view.now);
    if (!claimed) return propagate(claimed);
    if (*claimed) {
        view.view_count = **claimed;
        return {};
    }
    // No view left: the note expired or was viewed up (retire it, if that has not happened yet),
    // or it was deleted since the lookup.
    auto exists = engine.write.note_exists.use().bind(1, view.id).step();
    if (!exists) return propagate(exists);
    if (*exists) {
        view.absence = Absence::Gone;
        return retire(engine, view.id, view.now);
    }
    auto gone = absence_of(engine.write.is_retired, view.id);
    if (!gone) return propagate(gone);
    view.absence = *gone;
    return {};
}

// The note with its content, once `reserve` has room for it: found first without its content,
// which a step would read whole even for a view that then finds no room.
Result<ViewOutcome> look_up(Engine& engine, std::string_view id, Reservation& reserve) {
    auto reader = engine.readers.acquire();
    auto& statements = reader.statements();
    {
        auto sized = statements.select_note.use();
        sized.bind(2, std::int64_t{0});  // no content
        auto absence = find_or_absence(sized, statements.is_retired, id);
        if (!absence) return propagate(absence);
        if (*absence) return ViewOutcome(**absence);
        if (!reserve(stored_size(sized))) return ViewOutcome(NoRoom{});
    }
    auto select = statements.select_note.use();
    select.bind(2, std::numeric_limits<std::int64_t>::max());  // every content
    auto absence = find_or_absence(select, statements.is_retired, id);
    if (!absence) return propagate(absence);
    if (*absence) return ViewOutcome(**absence);
    auto note = note_in_row(select, id);
    if (!note) return propagate(note);
    return ViewOutcome(std::move(*note));
}

// A view found on a reading connection and answered on the calling thread, which waits for its
// commit: a large note's, so that copying its content and what the caller does with it hold up
// no write, and any while many writes wait.
Result<ViewOutcome> view_beside_writer(Engine& engine, const std::string& id, std::int64_t now, Reservation& reserve) {
    auto lookup = look_up(engine, id, reserve);
    if (!lookup || !std::holds_alternative<models::NoteResponse>(*lookup)) return lookup;
    PendingView view(id, now);
    view.note = std::move(std::get<models::NoteResponse>(*lookup));
    return view.outcome(engine.writer.run([&] { return take_view(engine, view); }));
}

// Hands the whole view to an offloaded thread.
void offload_view(Engine& engine, Offload& offload, std::string id, std::int64_t now, Reservation reserve, ViewDone done) {
    offload([&engine, id = std::move(id), now, reserve = std::move(reserve), done = std::move(done)]() mutable {
        done(view_beside_writer(engine, id, now, reserve));
    });
}

// The writer's look for a view: answers an ID that names nothing (or a failed lookup) at once,
// and offloads the view of a note too large to copy here; keeps a small note for the claim.
bool look_on_writer(Engine& engine, WriterView& queued) {
    auto select = engine.write.select_note.use();
    select.bind(2, static_cast<std::int64_t>(view_done_on_store_thread_below));
    // Answers here: the view needs no write.
    const auto answered = [&queued](Result<ViewOutcome> outcome) {
        queued.done(std::move(outcome));
        return false;
    };
    auto absence = find_or_absence(select, engine.write.is_retired, queued.view.id);
    if (!absence) return answered(std::unexpected(std::move(absence.error())));
    if (*absence) return answered(ViewOutcome(**absence));
    if (select.is_null(0)) {
        offload_view(engine, queued.offload, queued.view.id, queued.view.now, std::move(queued.reserve), std::move(queued.done));
        return false;
    }
    if (!queued.reserve(stored_size(select))) return answered(ViewOutcome(NoRoom{}));
    auto note = note_in_row(select, queued.view.id);
    if (!note) return answered(std::unexpected(std::move(note.error())));
    queued.view.note = std::move(*note);
    return true;
}

}  // namespace

void view_note(Engine& engine, std::string_view id, std::int64_t now, Offload offload, Reservation reserve, ViewDone done) {
    if (engine.writer.waiting() >= kViewsQueuedAtMost) {
        return offload_view(engine, offload, std::string(id), now, std::move(reserve), std::move(done));
    }
    auto queued = std::make_shared<WriterView>(PendingView(std::string(id), now), std::move(offload), std::move(reserve),
                                               std::move(done));
    engine.writer.submit([&engine, queued] { return look_on_writer(engine, *queued); },
                         [&engine, queued] { return take_view(engine, queued->view); },
                         [queued](Result<void> written) { queued->done(queued->view.outcome(std::move(written))); });
}

Result<StatusOutcome> note_status(Engine& engine, std::string_view id, std::int64_t now) {
    auto reader = engine.readers.acquire();
    auto& statements = reader.statements();
    auto select = statements.select_status.use();
    auto absence = find_or_absence(select, statements.is_retired, id);
    if (!absence) return propagate(absence);
    if (*absence) return StatusOutcome(**absence);
    return status_from_columns(select.integer(0), select.optional_integer(1), select.optional_integer(2),
                               std::string(select.text(3)), now);
}

}  // namespace quillbox::server::sqlite
