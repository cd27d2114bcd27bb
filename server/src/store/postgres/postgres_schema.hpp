#pragma once

// The PostgreSQL database's schema and its versions. Every instance brings the schema to the newest
// version it knows when it starts, in one transaction under an advisory lock, so that instances
// starting together upgrade one after the other.

#include "error.hpp"
#include "postgres.hpp"

namespace quillbox::server::postgres {

// The version the migrations lead to.
inline constexpr int current_schema_version = 2;

// Creates the schema in an empty database or upgrades an older one; a schema written by a newer
// build (a higher version) is refused, since this build cannot know what its tables mean. Tests stop at
// an older `target_version` to make a database as an earlier release left it.
Result<void> migrate(Connection& connection, int target_version = current_schema_version);

}  // namespace quillbox::server::postgres
