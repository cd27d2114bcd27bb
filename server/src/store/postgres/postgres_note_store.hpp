#pragma once

// The store on a PostgreSQL database, which several service instances may share: a pool of
// connections, each with every statement prepared, and every change one short transaction that the
// database commits (and syncs) before it answers.

#include <cstddef>
#include <memory>
#include <string>

#include "error.hpp"
#include "note_store.hpp"
#include "postgres.hpp"
#include "schema_version.hpp"

namespace quillbox::server {

struct PostgresSettings {
    // A postgresql:// URI or libpq connection string.
    std::string uri;
    // Connections held open; a request waits when all are busy. Every instance holds this many, so
    // instances × connections must stay below the server's max_connections.
    std::size_t connections = 4;
    // What one store call may take in all, waiting for a free connection included; past it the call
    // fails as unavailable, and a connection that did not answer is dropped.
    postgres::Timeout timeout = postgres::default_timeout;
    // Whether an older schema is brought up to date or refused.
    SchemaChanges schema_changes = SchemaChanges::Made;
};

// Connects, brings the schema up to date (unless `schema_changes` refuses it) and prepares the statements.
Result<std::unique_ptr<NoteStore>> open_postgres_store(const PostgresSettings& settings);

}  // namespace quillbox::server
