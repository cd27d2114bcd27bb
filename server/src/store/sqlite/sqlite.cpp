/*
 * Wraps the SQLite C API in owning types. Database holds a connection and turns its failures into
 * Error values carrying SQLite's message and extended code. Statement owns a prepared statement
 * and lends it out through StatementUse, which binds, steps, reads columns and resets it when the
 * use ends. Transaction brackets BEGIN IMMEDIATE and COMMIT on a Database and rolls back from its
 * destructor unless the commit succeeded. Bind failures are kept until the first step, so a chain
 * of binds needs no checks between its calls.
 */
#include "sqlite.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace quillbox::server::sqlite {
namespace {

// Only meaningful right after a call on this connection has failed, since it reads the
// connection's last error.
Error error_of(sqlite3* connection) {
    return Error(fmt::format("{} (SQLite code {})", sqlite3_errmsg(connection), sqlite3_extended_errcode(connection)));
}

int to_int_length(std::size_t size) {
    // SQLite refuses anything this long anyway (SQLITE_TOOBIG); saturating keeps the refusal.
    return size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                             : static_cast<int>(size);
}

}  // namespace

Result<void> create_private_database_file(const std::string& path) {
    // O_EXCL: the descriptor closed here is always of a file this call has just made, so closing it
    // cannot drop a lock that a connection of this process holds on an existing database.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Success here means the file did not exist and has now been made, empty and with mode 0600.
    if (descriptor >= 0) {
        ::close(descriptor);
        return {};
    }
    const int code = errno;
    // A file that already exists counts as success, whatever its mode.
    if (code == EEXIST) return {};
    return fail(fmt::format("Cannot open {} for writing", path), Error(std::strerror(code)));
}

Result<Database> Database::open(const std::string& path) {
    sqlite3* connection = nullptr;
    // Without SQLITE_OPEN_CREATE: SQLite would create a missing file with the umask's permissions.
    const int status = sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
    // Wrapped before the status check, so that a handle SQLite returns even on failure is closed
    // by the Closer on every return path.
    Database database(connection);
    if (status != SQLITE_OK) {
        // A null handle means SQLite could not allocate a connection at all, so the message comes
        // from the status code alone.
        Error cause = connection == nullptr ? Error(sqlite3_errstr(status)) : error_of(connection);
        return fail(fmt::format("Cannot open {} for writing", path), std::move(cause));
    }
    // SQLite opens a file it may not write read-only instead of failing.
    if (sqlite3_db_readonly(connection, "main") == 1) {
        return fail(fmt::format("Cannot open {} for writing", path), Error("the file is read-only to this user"));
    }
    // From here on, the connection's calls return extended result codes rather than primary ones.
    sqlite3_extended_result_codes(connection, 1);
    sqlite3_busy_timeout(connection, busy_timeout_milliseconds);
    return database;
}

Result<void> Database::execute(const char* sql) {
    // No callback is given, so any rows the SQL produces are discarded.
    if (sqlite3_exec(connection_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(error_of(connection_.get()));
    }
    return {};
}

Result<Statement> Database::prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    // A length of -1 reads the SQL up to its terminating NUL. SQLITE_PREPARE_PERSISTENT hints that
    // the statement is kept and reused, which matches Statement's lifetime.
    if (sqlite3_prepare_v3(connection_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        return std::unexpected(error_of(connection_.get()));
    }
    return Statement(statement);
}

Result<std::string> Database::pragma_text(const char* sql) {
    auto statement = prepare(sql);
    if (!statement) return propagate(statement);
    // The use resets the statement when it leaves scope, after text(0) has copied the value.
    auto use = statement->use();
    auto row = use.step();
    if (!row) return propagate(row);
    // A statement that yields no row becomes an error naming its SQL.
    if (!*row) return fail(fmt::format("\"{}\" returned no value", sql));
    return use.text(0);
}

Result<void> Database::write_in_place(const char* table, const char* column, std::int64_t rowid, std::string_view bytes) {
    // Refused outright rather than saturated as in to_int_length: sqlite3_blob_write takes an int
    // length, and a clipped one would write fewer bytes without failing.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(fmt::format("Cannot write {} bytes into one value", bytes.size()));
    }
    sqlite3_blob* blob = nullptr;
    // The flag 1 opens the blob for writing. A blob handle cannot change the value's size, hence
    // the length precondition in the header.
    if (sqlite3_blob_open(connection_.get(), "main", table, column, rowid, 1, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);  // a failed open may still leave a handle to release
        return std::unexpected(error_of(connection_.get()));
    }
    const int written = sqlite3_blob_write(blob, bytes.data(), static_cast<int>(bytes.size()), 0);
    // The handle is closed whether or not the write succeeded, so it is never left open; a failure
    // of either call returns the connection's error.
    const int closed = sqlite3_blob_close(blob);
    if (written != SQLITE_OK || closed != SQLITE_OK) return std::unexpected(error_of(connection_.get()));
    return {};
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(connection_.get()); }

std::string Database::last_error() const { return sqlite3_errmsg(connection_.get()); }

int Database::last_error_code() const { return sqlite3_extended_errcode(connection_.get()); }

std::string Database::path() const {
    // A null name becomes an empty string.
    const char* name = sqlite3_db_filename(connection_.get(), "main");
    return name == nullptr ? std::string() : std::string(name);
}

// Autocommit is off exactly while a transaction is open.
bool Database::in_transaction() const { return sqlite3_get_autocommit(connection_.get()) == 0; }

Result<bool> Database::file_has_moved() {
    int moved = 0;
    // SQLite sets `moved` to nonzero when the file at the opened path is no longer the one this
    // connection uses.
    const int status = sqlite3_file_control(connection_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    if (status != SQLITE_OK) return fail(fmt::format("Cannot tell whether the database file moved: {}", sqlite3_errstr(status)));
    return moved != 0;
}

// Resetting ends the statement's read snapshot. Clearing the bindings drops SQLite's pointers to
// caller-owned text and blobs bound without a copy, which may not outlive this use.
StatementUse::~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

// Keeps only the first failing status, so a later successful bind cannot hide an earlier failure;
// step reports it.
void StatementUse::note_bind(int status) {
    if (bind_status_ == SQLITE_OK) bind_status_ = status;
}

StatementUse& StatementUse::bind(int index, std::string_view text) {
    note_bind(sqlite3_bind_text(statement_, index, text.data(), to_int_length(text.size()), SQLITE_STATIC));
    return *this;
}

StatementUse& StatementUse::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

StatementUse& StatementUse::bind(int index, std::optional<std::int64_t> value) {
    // An empty optional binds NULL.
    return value ? bind(index, *value) : bind_null(index);
}

StatementUse& StatementUse::bind(int index, std::span<const std::uint8_t> blob) {
    note_bind(sqlite3_bind_blob(statement_, index, blob.data(), to_int_length(blob.size()), SQLITE_STATIC));
    return *this;
}

StatementUse& StatementUse::bind_null(int index) {
    note_bind(sqlite3_bind_null(statement_, index));
    return *this;
}

Result<bool> StatementUse::step() {
    sqlite3* connection = sqlite3_db_handle(statement_);
    // A failed bind stops the statement before it runs, so nothing is executed with a parameter
    // missing.
    if (bind_status_ != SQLITE_OK) {
        return fail(fmt::format("Failed to bind a value: {} (SQLite code {})", sqlite3_errstr(bind_status_), bind_status_));
    }
    switch (sqlite3_step(statement_)) {
        case SQLITE_ROW: return true;
        case SQLITE_DONE: return false;
        // Any other code becomes an error with the connection's message. Examples are SQLITE_BUSY
        // once the busy timeout has run out, or a constraint failure.
        default: return std::unexpected(error_of(connection));
    }
}

Result<void> StatementUse::run() {
    // A returned row is ignored; only an error is passed on.
    auto row = step();
    if (!row) return propagate(row);
    return {};
}

std::string StatementUse::text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    // The text pointer is fetched before the size, so that the byte count is of the text just
    // produced.
    const int size = sqlite3_column_bytes(statement_, column);
    // A NULL column reads as an empty string, the same as empty text; is_null tells the two apart.
    if (bytes == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::int64_t StatementUse::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<std::int64_t> StatementUse::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

std::span<const std::uint8_t> StatementUse::blob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    // A NULL column, and also a zero-length blob, yields an empty span.
    if (bytes == nullptr) return {};
    return {bytes, static_cast<std::size_t>(size)};
}

bool StatementUse::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// The count is kept per connection, so it reflects this statement only if no other statement on
// the connection completed after it.
std::int64_t StatementUse::changes() const { return sqlite3_changes64(sqlite3_db_handle(statement_)); }

Result<Transaction> Transaction::begin(Database& database) {
    // IMMEDIATE takes the write lock at once, so a locked database fails here, after the busy
    // timeout, rather than at the first write inside.
    if (auto begun = database.execute("BEGIN IMMEDIATE"); !begun) return propagate(begun);
    return Transaction(database);
}

Transaction::~Transaction() {
    // A destructor cannot report, so the result of ROLLBACK is discarded, including when a failure
    // has already ended the transaction.
    if (database_ != nullptr) (void)database_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto committed = database_->execute("COMMIT");
    // After a failed COMMIT `database_` stays set, so the destructor still rolls back.
    if (committed) database_ = nullptr;
    return committed;
}

}  // namespace quillbox::server::sqlite
