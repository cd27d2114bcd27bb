#pragma once

// The SQLite database's schema and its versions. A database is brought to the newest version this
// build knows when the service starts, in one transaction that also proves the database can be
// written.

#include "error.hpp"
#include "sqlite.hpp"

namespace quillbox::server::sqlite {

// The version the migrations below lead to.
inline constexpr int current_schema_version = 2;

// Creates the schema in a new database or upgrades an older one. A database written by a newer build
// (a higher version) is refused, since this build cannot know what its tables mean.
Result<void> migrate(Database& database);

}  // namespace quillbox::server::sqlite
