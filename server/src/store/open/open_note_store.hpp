#pragma once

// Picks the store behind `--db`: a postgresql:// (or postgres://) URI names a PostgreSQL database that
// several instances may share; anything else is the path of an SQLite file.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "note_store.hpp"
#include "postgres.hpp"
#include "schema_version.hpp"

namespace quillbox::server {

struct StoreSettings {
    std::string database;
    // PostgreSQL connections each instance holds.
    std::size_t connections = 4;
    // Where an SQLite store says what the operator must act on (its file deleted under it); may be empty.
    std::function<void(std::string_view line)> log = {};
    // What one PostgreSQL store call may take in all.
    postgres::Timeout timeout = postgres::default_timeout;
    // The service brings an older schema up to date; the moderators' commands refuse it.
    SchemaChanges schema_changes = SchemaChanges::Made;
};

// Its errors never quote a password the URI carries.
Result<std::unique_ptr<NoteStore>> open_note_store(const StoreSettings& settings);

// Whether `database` names an SQLite file: anything but a PostgreSQL URI.
bool names_sqlite_file(std::string_view database);

// The database as messages may name it: a URI's passwords (after the user name, in the query) replaced by "***".
std::string database_for_messages(const std::string& database);

}  // namespace quillbox::server
