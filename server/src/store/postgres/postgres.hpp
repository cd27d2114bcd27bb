#pragma once

// A thin layer over libpq: one connection, its prepared statements, and their results. Every value
// travels in binary form both ways, so byte columns arrive as their bytes and numbers need no parsing.
// Every call is bounded in time by the service itself: a stopped server keeps its sockets open and
// its kernel answers keepalives, so neither libpq nor the server would ever give up on it.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quillbox::server::postgres {

// Parameter types, as the server's type OIDs: stating them keeps the server from guessing.
enum class Type : Oid { Boolean = 16, Bytes = 17, BigInt = 20, Text = 25 };

// Whether a statement may be sent again after a first attempt lost its connection: one that only
// reads may; one that writes may have committed before the connection went.
enum class Effect { Writes, Reads };

struct StatementText {
    const char* name;
    const char* sql;
    std::vector<Type> parameters;
    Effect effect = Effect::Writes;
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

using Clock = std::chrono::steady_clock;
using Timeout = std::chrono::milliseconds;

// Healthy calls take milliseconds, and the largest note's insert about a second over a gigabit link
// with a busy server's commit on top; 10 s leaves room for those, and still answers a request the
// database cannot serve well before a client or reverse proxy gives up on it (commonly after 30 to 60 s).
inline constexpr Timeout default_timeout{10'000};

// Failures that say the server cannot serve for now (it is unreachable, did not answer in time, or
// closed the connection) are Error::unavailable; those of a statement itself are not.
class Connection {
public:
    // `uri` is a libpq connection string or postgresql:// URI; the password may come from it, from
    // PGPASSWORD or from the password file (PGPASSFILE, ~/.pgpass), as libpq finds it. Connecting, and
    // each command later, may take `timeout`; past it the connection is dropped.
    static Result<Connection> open(const std::string& uri, Timeout timeout);

    // Lends the connection to one caller until `deadline`, which bounds all of its commands together:
    // a connection dropped earlier or closed by the server while it sat idle is opened again first.
    Result<void> lend_until(Clock::time_point deadline);

    // Runs constant SQL that binds nothing (transaction control, schema text with several statements).
    Result<void> execute(const char* sql);
    // Starts a transaction; sent again on a fresh connection when it finds a lent one closed.
    Result<void> begin();
    // Prepared again on every connection that replaces this one.
    Result<void> prepare(const StatementText& statement);
    // Forgets every prepared statement, here and on the connections that replace this one.
    Result<void> deallocate_all();
    Result<Rows> run(const StatementText& statement, const Parameters& parameters);

private:
    using Handle = std::unique_ptr<PGconn, decltype(&PQfinish)>;
    Connection(Handle handle, std::unique_ptr<bool> ended_by_server, std::string uri, Timeout timeout)
        : uri_(std::move(uri)), timeout_(timeout), ended_by_server_(std::move(ended_by_server)), connection_(std::move(handle)) {}

    // Sends a command with `send` and waits for its result, within the deadline.
    template <typename Send>
    Result<Rows> exchange(const char* what, Send&& send);
    // The same, sent again on a fresh connection when `resendable` and the first attempt, the first
    // command of a lending, found the connection closed by the server.
    template <typename Send>
    Result<Rows> command(const char* what, bool resendable, Send&& send);
    Result<Rows> await_result(const char* what);
    Result<Rows> checked(PGresult* result, const char* what);
    Result<void> reconnect();
    // Drops the connection after the server did not answer in time.
    std::unexpected<Error> timed_out(const char* what);
    Clock::time_point deadline() const { return lent_until_ ? *lent_until_ : Clock::now() + timeout_; }

    std::string uri_;
    Timeout timeout_;
    // The deadline of the current lending; none before the first, when every command gets the timeout.
    std::optional<Clock::time_point> lent_until_;
    bool first_command_of_lending_ = false;
    std::vector<const StatementText*> prepared_;
    // Set by libpq's notice receiver, so at an address that stays put when the connection moves.
    std::unique_ptr<bool> ended_by_server_;
    // Null once dropped.
    Handle connection_;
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
