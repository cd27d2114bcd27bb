#pragma once

// The moderators' side of the store: reports read and resolved, notes taken down, contact messages
// read, and the audit log of what moderators did.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "note_store.hpp"
#include "sqlite_engine.hpp"

namespace quillbox::server::sqlite {

// Each does what NoteStore's function of the same name promises (note_store.hpp), on `engine`.

Result<std::vector<StoredReport>> read_reports(Engine& engine, std::optional<std::string_view> id, std::size_t limit);

Result<Resolution> resolve_report(Engine& engine, std::string_view id, std::int64_t now, std::string_view actor);

Result<Takedown> take_down_note(Engine& engine, std::string_view id, std::int64_t now, std::string_view actor);

Result<std::vector<StoredContact>> contact_messages(Engine& engine, std::size_t limit);

Result<void> append_audit(Engine& engine, const AuditEntry& entry);

Result<std::vector<AuditEntry>> audit_entries(Engine& engine, std::size_t limit);

}  // namespace quillbox::server::sqlite
