/*
 * Chooses the note store's backend from the database setting: a postgresql URI opens the
 * PostgreSQL store with its connection count and timeout, and any other value opens a SQLite file
 * with the log.
 */
#include "open_note_store.hpp"

#include "postgres.hpp"
#include "postgres_note_store.hpp"
#include "sqlite_note_store.hpp"

namespace quillbox::server {

Result<std::unique_ptr<NoteStore>> open_note_store(const StoreSettings& settings) {
    if (postgres::is_postgresql_uri(settings.database)) {
        return open_postgres_store(PostgresSettings{.uri = settings.database, .connections = settings.connections, .timeout = settings.timeout});
    }
    return open_sqlite_store(SqliteSettings{.path = settings.database, .log = settings.log});
}

// A URI is shown with its password redacted; a SQLite path is shown as given.
std::string database_for_messages(const std::string& database) {
    return postgres::is_postgresql_uri(database) ? postgres::redact_password(database) : database;
}

}  // namespace quillbox::server
