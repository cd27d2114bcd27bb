#pragma once

// The store's purges: expired notes retired, and old retired IDs, reports and contact messages
// forgotten, a batch per transaction, so that other writes run in between.

#include <cstdint>

#include "error.hpp"
#include "note_store.hpp"
#include "sqlite_engine.hpp"

namespace quillbox::server::sqlite {

// Each does what NoteStore's function of the same name promises (note_store.hpp), on `engine`.

Result<std::int64_t> purge_expired(Engine& engine, std::int64_t now);

Result<std::int64_t> purge_old_messages(Engine& engine, std::int64_t received_before);

}  // namespace quillbox::server::sqlite
