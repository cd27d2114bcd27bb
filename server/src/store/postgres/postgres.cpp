#include "postgres.hpp"

#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quillbox::server::postgres {
namespace {

std::string trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "no message from the database" : text;
}

std::string big_endian(std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
    std::string wire(sizeof bits, '\0');
    std::memcpy(wire.data(), &bits, sizeof bits);
    return wire;
}

}  // namespace

Parameters& Parameters::text(std::string_view value) {
    values_.emplace_back(value);
    null_.push_back(false);
    return *this;
}

Parameters& Parameters::integer(std::int64_t value) {
    values_.push_back(big_endian(value));
    null_.push_back(false);
    return *this;
}

Parameters& Parameters::boolean(bool value) {
    values_.emplace_back(1, value ? '\1' : '\0');
    null_.push_back(false);
    return *this;
}

Parameters& Parameters::optional_integer(std::optional<std::int64_t> value) {
    return value ? integer(*value) : null();
}

Parameters& Parameters::bytes(std::span<const std::uint8_t> value) {
    values_.emplace_back(reinterpret_cast<const char*>(value.data()), value.size());
    null_.push_back(false);
    return *this;
}

Parameters& Parameters::null() {
    values_.emplace_back();
    null_.push_back(true);
    return *this;
}

std::int64_t Rows::changed() const {
    const char* count = PQcmdTuples(result_.get());
    return count && *count ? std::stoll(count) : 0;
}

std::string Rows::text(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::int64_t Rows::integer(int row, int column) const {
    // Binary integers arrive in network order, 8 bytes for bigint and 4 for integer.
    const auto* value = reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column));
    const int length = PQgetlength(result_.get(), row, column);
    std::uint64_t bits = 0;
    for (int index = 0; index < length; ++index) bits = (bits << 8) | value[index];
    if (length == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    return static_cast<std::int64_t>(bits);
}

std::optional<std::int64_t> Rows::optional_integer(int row, int column) const {
    if (is_null(row, column)) return std::nullopt;
    return integer(row, column);
}

bool Rows::boolean(int row, int column) const {
    return PQgetlength(result_.get(), row, column) == 1 && PQgetvalue(result_.get(), row, column)[0] != 0;
}

std::span<const std::uint8_t> Rows::bytes(int row, int column) const {
    return {reinterpret_cast<const std::uint8_t*>(PQgetvalue(result_.get(), row, column)),
            static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

namespace {

// What the service sets unless the operator's URI does: keepalives, so that an idle pooled connection
// to a host that vanished is found broken when it is next lent rather than by a command that waits
// out its deadline; a TCP user timeout, so that the kernel gives up sending to such a host as well;
// and a name the database administrator sees. libpq ignores connect_timeout for a connection polled
// as these are: the service's own deadline bounds the connecting.
std::vector<std::pair<const char*, std::string>> connection_defaults(Timeout timeout) {
    return {{"keepalives", "1"},
            {"keepalives_idle", "30"},
            {"keepalives_interval", "10"},
            {"keepalives_count", "3"},
            {"tcp_user_timeout", std::to_string(timeout.count())},
            {"application_name", "quillbox-server"}};
}

enum class Readiness { Ready, TimedOut, Failed };

// Waits until the connection's socket is ready for `events` or `deadline` passes.
Readiness wait_for_socket(PGconn* connection, short events, Clock::time_point deadline) {
    pollfd descriptor{PQsocket(connection), events, 0};
    if (descriptor.fd < 0) return Readiness::Failed;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Readiness::TimedOut;
        const int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready > 0) return Readiness::Ready;
        if (ready < 0 && errno != EINTR) return Readiness::Failed;
    }
}

std::string seconds_text(Timeout timeout) { return fmt::format("{:g} s", std::chrono::duration<double>(timeout).count()); }

Error not_answered(Timeout timeout) {
    return Error::unavailable(fmt::format("The PostgreSQL server did not answer within {}", seconds_text(timeout)));
}

// SQLSTATE classes of a server that cannot serve now: connection exceptions (08), and shutting down,
// crashed or starting up (57P01 to 57P03).
bool says_unavailable(const char* state) {
    const std::string_view code = state ? state : "";
    return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

// Opens a connection polled against `deadline`, so that a server that accepts but never answers
// (stopped, or its host gone) cannot hold the caller. `ended` is set when the server says, between
// commands, that it ends the session.
Result<std::unique_ptr<PGconn, decltype(&PQfinish)>> connect(const std::string& uri, Timeout timeout, Clock::time_point deadline,
                                                             bool* ended) {
    // The URI comes last with expand_dbname: libpq keeps the last value of a repeated keyword, so the
    // operator's own settings override the defaults.
    const auto defaults = connection_defaults(timeout);
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [keyword, value] : defaults) {
        keywords.push_back(keyword);
        values.push_back(value.c_str());
    }
    keywords.push_back("dbname");
    values.push_back(uri.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectStartParams(keywords.data(), values.data(), 1), &PQfinish);
    if (!connection) return fail("Cannot connect to the PostgreSQL server: out of memory");
    const auto refused = [&connection] {
        return fail("Cannot connect to the PostgreSQL server", Error::unavailable(trimmed(PQerrorMessage(connection.get()))));
    };
    if (PQstatus(connection.get()) == CONNECTION_BAD) return refused();
    auto polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
        if (polling == PGRES_POLLING_FAILED) return refused();
        const short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        const auto readiness = wait_for_socket(connection.get(), events, deadline);
        if (readiness == Readiness::TimedOut) return fail("Cannot connect to the PostgreSQL server", not_answered(timeout));
        if (readiness == Readiness::Failed) return refused();
        polling = PQconnectPoll(connection.get());
    }
    // Commands are sent without blocking, so that a large one cannot stall on a server that stopped
    // reading; the service waits for the socket itself, against the deadline.
    if (PQsetnonblocking(connection.get(), 1) != 0) return refused();
    // Notices (for example "relation already exists, skipping") are not the service's to print; but a
    // fatal error between commands is the server's farewell, which comes before the end of the stream.
    *ended = false;
    PQsetNoticeReceiver(
        connection.get(),
        [](void* ended_by_server, const PGresult* notice) {
            const char* field = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
            const std::string_view severity = field ? field : "";
            if (severity == "FATAL" || severity == "PANIC") *static_cast<bool*>(ended_by_server) = true;
        },
        ended);
    return connection;
}

int send_prepare(PGconn* connection, const StatementText& statement) {
    std::vector<Oid> types;
    for (auto type : statement.parameters) types.push_back(static_cast<Oid>(type));
    return PQsendPrepare(connection, statement.name, statement.sql, static_cast<int>(types.size()), types.data());
}

Error not_prepared(const StatementText& statement, Error cause) {
    return Error(fmt::format("Failed to prepare the statement {}", statement.name), std::move(cause));
}

}  // namespace

Result<Connection> Connection::open(const std::string& uri, Timeout timeout) {
    auto ended = std::make_unique<bool>(false);
    auto connection = connect(uri, timeout, Clock::now() + timeout, ended.get());
    if (!connection) return propagate(connection);
    return Connection(std::move(*connection), std::move(ended), uri, timeout);
}

Result<void> Connection::lend_until(Clock::time_point deadline) {
    lent_until_ = deadline;
    first_command_of_lending_ = true;
    // A server that ended the session while the connection sat idle (a restart, an administrator) left
    // its farewell, and then the end of the stream, to read: reading them now has the connection
    // replaced before it fails a command that may not be sent again. The end may come a moment after
    // the farewell, which is enough; a few reads bound a chatty server.
    constexpr int kIdleReads = 4;
    for (int read = 0; read < kIdleReads && connection_ && PQstatus(connection_.get()) == CONNECTION_OK; ++read) {
        pollfd descriptor{PQsocket(connection_.get()), POLLIN, 0};
        if (descriptor.fd >= 0 && ::poll(&descriptor, 1, 0) == 0) break;
        (void)PQconsumeInput(connection_.get());
        // Parses what came: a farewell reaches the notice receiver.
        (void)PQisBusy(connection_.get());
    }
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK && !*ended_by_server_) return {};
    return reconnect();
}

std::unexpected<Error> Connection::timed_out(const char* what) {
    // Dropped rather than cancelled: a cancel request waits for the same server that does not answer.
    connection_.reset();
    return fail(fmt::format("Failed to {}", what), not_answered(timeout_));
}

template <typename Send>
Result<Rows> Connection::exchange(const char* what, Send&& send) {
    if (!connection_) {
        return fail(fmt::format("Failed to {}", what), Error::unavailable("The connection to the PostgreSQL server was dropped"));
    }
    if (!send(connection_.get())) return checked(nullptr, what);
    return await_result(what);
}

template <typename Send>
Result<Rows> Connection::command(const char* what, bool resendable, Send&& send) {
    const bool first = std::exchange(first_command_of_lending_, false);
    auto outcome = exchange(what, send);
    // Closed, not timed out (which drops the connection): a server that does not answer would only
    // make the caller wait twice.
    const bool closed = connection_ && PQstatus(connection_.get()) == CONNECTION_BAD;
    if (outcome || !first || !resendable || !closed) return outcome;
    if (auto reopened = reconnect(); !reopened) return propagate(reopened);
    return exchange(what, send);
}

Result<Rows> Connection::await_result(const char* what) {
    PGconn* raw = connection_.get();
    const auto until = deadline();
    // What libpq could not write at once; the server's answers are read meanwhile, as it may wait
    // for them to be read before it reads on.
    for (int flushed = PQflush(raw); flushed != 0; flushed = PQflush(raw)) {
        if (flushed < 0) return checked(nullptr, what);
        const auto readiness = wait_for_socket(raw, POLLIN | POLLOUT, until);
        if (readiness == Readiness::TimedOut) return timed_out(what);
        if (readiness == Readiness::Failed || !PQconsumeInput(raw)) return checked(nullptr, what);
    }
    // The first failure, or else the last result: text of several statements yields one each.
    std::optional<Result<Rows>> outcome;
    while (true) {
        while (PQisBusy(raw)) {
            const auto readiness = wait_for_socket(raw, POLLIN, until);
            if (readiness == Readiness::TimedOut) return timed_out(what);
            if (readiness == Readiness::Failed || !PQconsumeInput(raw)) return checked(nullptr, what);
        }
        PGresult* result = PQgetResult(raw);
        if (!result) break;
        auto checked_result = checked(result, what);
        if (!outcome || *outcome) outcome = std::move(checked_result);
    }
    if (!outcome) return checked(nullptr, what);
    return std::move(*outcome);
}

Result<void> Connection::reconnect() {
    connection_.reset();
    auto connection = connect(uri_, timeout_, deadline(), ended_by_server_.get());
    if (!connection) return propagate(connection);
    connection_ = std::move(*connection);
    for (const auto* statement : prepared_) {
        auto prepared = exchange("prepare a database statement", [statement](PGconn* raw) { return send_prepare(raw, *statement); });
        if (!prepared) return std::unexpected(not_prepared(*statement, std::move(prepared.error())));
    }
    return {};
}

Result<Rows> Connection::checked(PGresult* raw, const char* what) {
    Rows rows(raw);
    const bool lost = PQstatus(connection_.get()) == CONNECTION_BAD;
    if (!raw) {
        const std::string message = trimmed(PQerrorMessage(connection_.get()));
        return fail(fmt::format("Failed to {}", what), lost ? Error::unavailable(message) : Error(message));
    }
    const auto status = PQresultStatus(raw);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
    // The primary message only: the detail may quote stored values, such as a note's ID.
    const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
    std::string message = trimmed(primary ? primary : PQerrorMessage(connection_.get()));
    const bool unavailable = lost || says_unavailable(PQresultErrorField(raw, PG_DIAG_SQLSTATE));
    return fail(fmt::format("Failed to {}", what), unavailable ? Error::unavailable(std::move(message)) : Error(std::move(message)));
}

Result<void> Connection::execute(const char* sql) {
    auto rows = command("run a database command", false, [sql](PGconn* raw) { return PQsendQuery(raw, sql); });
    if (!rows) return propagate(rows);
    return {};
}

Result<void> Connection::begin() {
    auto rows = command("begin a transaction", true, [](PGconn* raw) { return PQsendQuery(raw, "BEGIN"); });
    if (!rows) return propagate(rows);
    return {};
}

Result<void> Connection::prepare(const StatementText& statement) {
    auto rows = command("prepare a database statement", true, [&statement](PGconn* raw) { return send_prepare(raw, statement); });
    if (!rows) return std::unexpected(not_prepared(statement, std::move(rows.error())));
    prepared_.push_back(&statement);
    return {};
}

Result<void> Connection::deallocate_all() {
    if (auto done = execute("DEALLOCATE ALL"); !done) return done;
    prepared_.clear();
    return {};
}

Result<Rows> Connection::run(const StatementText& statement, const Parameters& parameters) {
    const auto count = parameters.values_.size();
    std::vector<const char*> values(count);
    std::vector<int> lengths(count);
    const std::vector<int> binary(count, 1);
    for (std::size_t index = 0; index < count; ++index) {
        values[index] = parameters.null_[index] ? nullptr : parameters.values_[index].data();
        lengths[index] = static_cast<int>(parameters.values_[index].size());
    }
    return command("run a database statement", statement.effect == Effect::Reads, [&](PGconn* raw) {
        return PQsendQueryPrepared(raw, statement.name, static_cast<int>(count), values.data(), lengths.data(), binary.data(), 1);
    });
}

namespace {

// Where a password sits in a text naming a database.
struct Span {
    std::size_t start = 0;
    std::size_t length = 0;
};

int hex_digit(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

// `text` with its %XX escapes decoded, as libpq reads a URI's parts; a malformed escape stays as it is.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size() && hex_digit(text[index + 1]) >= 0 && hex_digit(text[index + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_digit(text[index + 1]) * 16 + hex_digit(text[index + 2])));
            index += 2;
        } else {
            decoded.push_back(text[index]);
        }
    }
    return decoded;
}

// A URI's passwords: after the user's name up to the at sign, and the value of every query parameter
// whose name, once decoded as libpq decodes it, is "password".
std::vector<Span> uri_password_spans(std::string_view uri) {
    std::vector<Span> spans;
    const auto authority = uri.find("://") + 3;
    const auto end = uri.find_first_of("/?", authority);
    const auto at = uri.rfind('@', end == std::string_view::npos ? std::string_view::npos : end);
    if (at != std::string_view::npos && at > authority) {
        const auto colon = uri.find(':', authority);
        if (colon != std::string_view::npos && colon < at) spans.push_back({colon + 1, at - colon - 1});
    }
    const auto query = uri.find('?');
    for (auto start = query; start != std::string_view::npos && start < uri.size();) {
        const auto parameter_end = std::min(uri.find('&', start + 1), uri.size());
        const std::string_view parameter = uri.substr(start + 1, parameter_end - start - 1);
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos && percent_decoded(parameter.substr(0, equals)) == "password") {
            spans.push_back({start + 1 + equals + 1, parameter.size() - equals - 1});
        }
        start = parameter_end;
    }
    return spans;
}

// A keyword/value string's passwords: password=value, or password='a quoted value'.
std::vector<Span> keyword_password_spans(std::string_view text) {
    std::vector<Span> spans;
    for (auto found = text.find("password="); found != std::string_view::npos; found = text.find("password=", found + 1)) {
        const auto value = found + 9;
        auto end = text.find(' ', value);
        if (value < text.size() && text[value] == '\'') {
            end = text.find('\'', value + 1);
            if (end != std::string_view::npos) ++end;
        }
        spans.push_back({value, (end == std::string_view::npos ? text.size() : end) - value});
    }
    return spans;
}

std::vector<Span> password_spans(std::string_view database) {
    return database.find("://") != std::string_view::npos ? uri_password_spans(database) : keyword_password_spans(database);
}

}  // namespace

std::string redact_password(std::string_view database) {
    std::string text(database);
    const auto spans = password_spans(database);
    // From the last, so that each replacement leaves the earlier spans where they were.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) text.replace(span->start, span->length, "***");
    return text;
}

std::vector<std::string> password_texts(std::string_view database) {
    std::vector<std::string> texts;
    for (const Span& span : password_spans(database)) {
        if (span.length == 0) continue;
        const std::string_view raw = database.substr(span.start, span.length);
        texts.emplace_back(raw);
        if (const std::string decoded = percent_decoded(raw); decoded != raw) texts.push_back(decoded);
    }
    return texts;
}

bool is_postgresql_uri(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

}  // namespace quillbox::server::postgres
