#pragma once

// The store's views: the lookup of a note and the claim of one of its views, on the writer for a small
// note and beside it for a large one; and the status of a note, which never writes.

#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "note_store.hpp"
#include "sqlite_engine.hpp"

namespace quillbox::server::sqlite {

// Each does what NoteStore's function of the same name promises (note_store.hpp), on `engine`.

// A small note's view is the writer's whole (see WriterView): no other thread takes part, and the
// lookup reads pages the writer's own commits keep in its cache. A large note's is offloaded by
// the writer's look, and so is every view while many writes wait (see kViewsQueuedAtMost).
void view_note(Engine& engine, std::string_view id, std::int64_t now, Offload offload, Reservation reserve, ViewDone done);

// On a reading connection: a status never writes, not even to retire an expired note.
Result<StatusOutcome> note_status(Engine& engine, std::string_view id, std::int64_t now);

}  // namespace quillbox::server::sqlite
