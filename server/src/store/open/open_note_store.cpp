/*
 * Opens the note store that a database setting names. A PostgreSQL URI goes to the PostgreSQL
 * store along with its pool size, timeout and schema policy; anything else opens an SQLite file
 * with its log. A failed PostgreSQL open has the URI's password texts masked in each message of
 * its error chain.
 */
#include "open_note_store.hpp"

#include "postgres.hpp"
#include "postgres_note_store.hpp"
#include "sqlite_note_store.hpp"

namespace quillbox::server {
namespace {

std::string without_texts(std::string message, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        // The search resumes past the inserted "***", so the mask itself is never searched again;
        // for example, "p@ss:p@ss" with text "p@ss" becomes "***:***".
        for (auto found = message.find(text); found != std::string::npos; found = message.find(text, found + 3)) {
            message.replace(found, text.size(), "***");
        }
    }
    return message;
}

// `error` with `texts` taken out of every message in its chain.
Error without_texts(const Error& error, const std::vector<std::string>& texts) {
    std::string message = without_texts(error.message(), texts);
    if (error.cause() == nullptr) return Error(std::move(message));
    // Rebuilds the chain from the top down, masking each cause recursively.
    return Error(std::move(message), without_texts(*error.cause(), texts));
}

}  // namespace

Result<std::unique_ptr<NoteStore>> open_note_store(const StoreSettings& settings) {
    if (postgres::is_postgresql_uri(settings.database)) {
        auto store = open_postgres_store(PostgresSettings{.uri = settings.database,
                                                          .connections = settings.connections,
                                                          .timeout = settings.timeout,
                                                          .schema_changes = settings.schema_changes});
        // libpq quotes the parts of a URI it cannot read, a password among them.
        if (!store) return std::unexpected(without_texts(store.error(), postgres::password_texts(settings.database)));
        return store;
    }
    return open_sqlite_store(SqliteSettings{.path = settings.database, .log = settings.log, .schema_changes = settings.schema_changes});
}

bool names_sqlite_file(std::string_view database) { return !postgres::is_postgresql_uri(database); }

std::string database_for_messages(const std::string& database) {
    // Only URIs are redacted; any other string, such as an SQLite path, is returned unchanged.
    return postgres::is_postgresql_uri(database) ? postgres::redact_password(database) : database;
}

}  // namespace quillbox::server
