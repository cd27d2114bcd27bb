#pragma once

// Whether a schema older than this build knows may be brought up to date, the same for every engine
// (the check is store/schema_steps). Only the service changes a schema, when it starts: a moderator's `admin` command may come from a
// newer binary than the instances still running on the database, and must not upgrade it under them.

namespace quillbox::server {

enum class SchemaChanges {
    // An older schema is brought up to date (the service starting, `admin migrate`).
    Made,
    // An older schema is refused, and the database is left as it was (the other admin commands).
    Refused,
};

}  // namespace quillbox::server
