#pragma once

// The PostgreSQL database's schema and its versions. Every instance brings the schema to the newest
// version it knows when it starts, in one transaction under an advisory lock, so that instances
// starting together upgrade one after the other.

#include "error.hpp"
#include "postgres.hpp"
#include "schema_version.hpp"

namespace quillbox::server::postgres {

// The version the migrations lead to.
inline constexpr int current_schema_version = 3;

// Creates the schema in an empty database or upgrades an older one; with `changes` refused, a database
// that would need either is refused and left as it was. A schema written by a newer build (a higher
// version) is refused, since this build cannot know what its tables mean. A step the role lacks the
// right for says which right is missing. Tests stop at an older `target_version` to make a database as
// an earlier release left it.
Result<void> migrate(Connection& connection, int target_version = current_schema_version,
                     SchemaChanges changes = SchemaChanges::Made);

}  // namespace quillbox::server::postgres
