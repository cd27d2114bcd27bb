#pragma once

// A thin layer over libpq: one connection, its prepared statements, and their results. Every value
// travels in binary form both ways, so byte columns arrive as their bytes and numbers need no parsing.

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace quillbox::server::postgres {

// Parameter types, as the server's type OIDs: stating them keeps the server from guessing.
enum class Type : Oid { Boolean = 16, Bytes = 17, BigInt = 20, Text = 25 };

struct StatementText {
    const char* name;
    const char* sql;
    std::vector<Type> parameters;
};

// The parameters of one execution, bound in order ($1, $2, ...), copied into wire form.
class Parameters {
public:
    Parameters& text(std::string_view value);
    Parameters& integer(std::int64_t value);
    Parameters& boolean(bool value);
    Parameters& optional_integer(std::optional<std::int64_t> value);
    Parameters& bytes(std::span<const std::uint8_t> value);
    Parameters& null();

private:
    friend class Connection;
    std::vector<std::string> values_;
    std::vector<bool> null_;
};

// The rows of one execution; columns are read by index.
class Rows {
public:
    explicit Rows(PGresult* result) : result_(result, &PQclear) {}

    int count() const { return PQntuples(result_.get()); }
    // Rows changed by an INSERT, UPDATE or DELETE.
    std::int64_t changed() const;
    bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
    std::string text(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    std::optional<std::int64_t> optional_integer(int row, int column) const;
    bool boolean(int row, int column) const;
    std::span<const std::uint8_t> bytes(int row, int column) const;

private:
    std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class Connection {
public:
    // `uri` is a libpq connection string or postgresql:// URI; the password may come from it, from
    // PGPASSWORD or from the password file (PGPASSFILE, ~/.pgpass), as libpq finds it.
    static Result<Connection> open(const std::string& uri);

    // Runs constant SQL that binds nothing (transaction control, schema text with several statements).
    Result<void> execute(const char* sql);
    Result<void> prepare(const StatementText& statement);
    Result<Rows> run(const StatementText& statement, const Parameters& parameters);

    // Whether the connection was lost; `reconnect` then opens it again (prepared statements are gone).
    bool broken() const { return PQstatus(connection_.get()) != CONNECTION_OK; }
    Result<void> reconnect();

private:
    explicit Connection(PGconn* connection) : connection_(connection, &PQfinish) {}
    Result<Rows> checked(PGresult* result, const char* what);

    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

// `database` (a URI or a keyword/value string) with any password it carries replaced by "***", for
// messages that name the database. A URI's query parameter counts by its decoded name, as libpq reads it.
std::string redact_password(std::string_view database);

// The texts of the passwords `database` carries, as written and percent-decoded: libpq quotes parts of a
// URI it cannot read in its errors, and these are to be taken out of them.
std::vector<std::string> password_texts(std::string_view database);

// Whether `database` names a PostgreSQL database rather than an SQLite file.
bool is_postgresql_uri(std::string_view database);

}  // namespace quillbox::server::postgres
