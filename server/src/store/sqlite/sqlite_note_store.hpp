#pragma once

// The store on one SQLite database file in WAL mode: a pool of reading connections, which run beside
// each other and beside the writer, and one writing connection behind a group-commit writer.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "note_store.hpp"
#include "schema_version.hpp"

namespace quillbox::server {

// A note content from this size on is written into its row in place rather than bound (see
// `store_content`), so that storing it never needs a second copy of it in memory.
inline constexpr std::size_t content_written_in_place_bytes = 1024 * 1024;

struct SqliteSettings {
    std::string path;
    // Connections for lookups; a lookup waits when all are busy.
    std::size_t readers = 4;
    // Writes committed together at most; 1 commits each write alone.
    std::size_t max_batch = 64;
    // Receives the line that says the database file was deleted or replaced under the store; may be empty.
    std::function<void(std::string_view line)> log = {};
    // Whether an older schema is brought up to date or refused.
    SchemaChanges schema_changes = SchemaChanges::Made;
};

// Opens the database (creating it and its missing parent directories, owner-only), brings its schema
// up to date (unless `schema_changes` refuses it) and checks that it can be written.
Result<std::unique_ptr<NoteStore>> open_sqlite_store(const SqliteSettings& settings);

}  // namespace quillbox::server
