#pragma once

// The SQLite database's schema and its versions. A database is brought to the newest version this
// build knows when the service starts, in one transaction that also proves the database can be
// written.

#include "error.hpp"
#include "schema_version.hpp"
#include "sqlite.hpp"

namespace quillbox::server::sqlite {

// The version the migrations below lead to.
inline constexpr int current_schema_version = 4;

// Creates the schema in a new database or upgrades an older one; with `changes` refused, a database
// that would need either is refused and left as it was. A database written by a newer build (a higher
// version) is refused, since this build cannot know what its tables mean. Tests stop at an older
// `target_version` to make a database as an earlier release left it.
Result<void> migrate(Database& database, int target_version = current_schema_version,
                     SchemaChanges changes = SchemaChanges::Made);

}  // namespace quillbox::server::sqlite
