#pragma once

// The store's writes of notes, reports and contact messages, each inside the group-commit writer's
// transaction, with the quota checked there.

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "note_store.hpp"
#include "sqlite_engine.hpp"

namespace quillbox::server::sqlite {

// Each does what NoteStore's function of the same name promises (note_store.hpp), on `engine`.

// The writer answers once the note's transaction has committed; the calling thread is free at once.
void insert_note(Engine& engine, const NewNote& note, InsertDone done);

Result<Deletion> delete_note(Engine& engine, std::string_view id, const TokenHash& offered);

Result<Insertion> insert_report(Engine& engine, std::string_view id, const models::AbuseReportRequest& report,
                                std::int64_t now, std::optional<StorageQuota> quota);

Result<Insertion> insert_contact(Engine& engine, const models::ContactRequest& message, std::int64_t now,
                                 std::optional<StorageQuota> quota);

}  // namespace quillbox::server::sqlite
