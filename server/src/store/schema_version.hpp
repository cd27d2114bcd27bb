#pragma once

// The schema version a database records against the one this build knows, the same for every engine.
// Only the service changes a schema, when it starts: a moderator's `admin` command may come from a
// newer binary than the instances still running on the database, and must not upgrade it under them.

#include "error.hpp"

namespace quillbox::server {

enum class SchemaChanges {
    // An older schema is brought up to date (the service starting, `admin migrate`).
    Made,
    // An older schema is refused, and the database is left as it was (the other admin commands).
    Refused,
};

// Whether a database recording `recorded` may be used by a build that knows `known`: a newer schema is
// always refused (this build cannot know what its tables mean), an older one when changes are refused.
Result<void> check_schema_version(int recorded, int known, SchemaChanges changes);

}  // namespace quillbox::server
