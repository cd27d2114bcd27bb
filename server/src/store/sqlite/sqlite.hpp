#pragma once

// A thin owner of SQLite connections and prepared statements. Every statement's text is a constant
// of the caller; values only ever travel as bound parameters.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace quillbox::server::sqlite {

class Statement;

// Creates an empty database file at `path`, readable and writable by its owner only (it holds abuse
// reports, which may carry note passwords), unless a file is already there, which keeps its mode;
// SQLite gives the WAL and shared-memory files the mode of the database. Call it once, before the first
// connection: the database, its WAL and its shared memory are otherwise opened, closed and deleted by
// SQLite alone. On Linux, closing any descriptor of a file drops every POSIX lock the process holds on
// it, and another process that then finds the database unlocked deletes the WAL under its writer.
Result<void> create_private_database_file(const std::string& path);

// How long a statement waits for another connection's lock before it fails with SQLITE_BUSY.
inline constexpr int busy_timeout_milliseconds = 5000;

class Database {
public:
    // Opens the existing database file at `path` (see create_private_database_file). The busy timeout
    // is set before any statement runs. A file that cannot be opened for writing is an error, not a
    // silently read-only database.
    static Result<Database> open(const std::string& path);

    // Runs constant SQL text that binds nothing (schema, pragmas, transaction control).
    Result<void> execute(const char* sql);
    Result<Statement> prepare(const char* sql);
    // The value of a pragma read as text, e.g. "wal" for "PRAGMA journal_mode".
    Result<std::string> pragma_text(const char* sql);

    // Writes `bytes` over the start of the value in `column` of row `rowid` of `table`, page by page
    // through SQLite's incremental I/O, so that the value is never built whole in memory. The value
    // must already be a text or blob at least as long, such as one inserted as zeroblob(n).
    Result<void> write_in_place(const char* table, const char* column, std::int64_t rowid, std::string_view bytes);
    // The rowid of the connection's last successful INSERT.
    std::int64_t last_insert_rowid() const;

    // SQLite's description of the connection's last failure.
    std::string last_error() const;
    // The extended result code of the connection's last failure.
    int last_error_code() const;
    // False once a failure (a full disk, an I/O error) has rolled back the open transaction.
    bool in_transaction() const;
    // The path of the database file, as SQLite made it absolute.
    std::string path() const;
    // Whether the file at the path it was opened by is no longer this database's (deleted or replaced):
    // whatever is written then is lost when the process ends.
    Result<bool> file_has_moved();

private:
    struct Closer {
        void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
    };
    explicit Database(sqlite3* connection) : connection_(connection) {}

    std::unique_ptr<sqlite3, Closer> connection_;
};

// One use of a prepared statement: bind, step through the rows, read columns. The statement is reset
// and its bindings cleared when the use ends, so that it holds no read snapshot afterwards.
class StatementUse {
public:
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    ~StatementUse();

    // Text and blobs are bound without a copy: they must outlive the use.
    StatementUse& bind(int index, std::string_view text);
    StatementUse& bind(int index, std::int64_t value);
    StatementUse& bind(int index, std::optional<std::int64_t> value);
    StatementUse& bind(int index, std::span<const std::uint8_t> blob);
    StatementUse& bind_null(int index);

    // True while a row is available, false when the statement is done. A failed binding is
    // reported here, by the first step.
    Result<bool> step();
    // Steps a statement that returns no rows.
    Result<void> run();

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;
    std::span<const std::uint8_t> blob(int column) const;
    bool is_null(int column) const;

    // Rows changed by the last completed INSERT, UPDATE or DELETE of this connection.
    std::int64_t changes() const;

private:
    friend class Statement;
    explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
    void note_bind(int status);

    sqlite3_stmt* statement_;
    int bind_status_ = SQLITE_OK;
};

class Statement {
public:
    // An empty slot, to be assigned a prepared statement before any use.
    Statement() = default;

    // Starts a use; only one use of a statement may be alive at a time.
    StatementUse use() { return StatementUse(statement_.get()); }

private:
    friend class Database;
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
    };
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}

    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// Steps `use` through every row it yields, calling `on_row()` at each while the row's columns can be read.
template <typename OnRow>
Result<void> for_each_row(StatementUse& use, OnRow&& on_row) {
    while (true) {
        auto row = use.step();
        if (!row) return propagate(row);
        if (!*row) return {};
        on_row();
    }
}

// BEGIN IMMEDIATE on construction (through `begin`), ROLLBACK on destruction unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Database& database);
    Transaction(Transaction&& other) noexcept : database_(std::exchange(other.database_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Database& database) : database_(&database) {}
    Database* database_;
};

}  // namespace quillbox::server::sqlite
