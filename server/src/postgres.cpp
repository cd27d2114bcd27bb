#include "postgres.hpp"

#include <fmt/format.h>

#include <bit>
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

Result<Connection> Connection::open(const std::string& uri) {
    Connection connection(PQconnectdb(uri.c_str()));
    if (!connection.connection_) return fail("Cannot connect to the PostgreSQL server: out of memory");
    if (PQstatus(connection.connection_.get()) != CONNECTION_OK) {
        return fail("Cannot connect to the PostgreSQL server", Error(trimmed(PQerrorMessage(connection.connection_.get()))));
    }
    // Notices (for example "relation already exists, skipping") are not the service's to print.
    PQsetNoticeProcessor(connection.connection_.get(), [](void*, const char*) {}, nullptr);
    return connection;
}

Result<void> Connection::reconnect() {
    PQreset(connection_.get());
    if (broken()) return fail("Lost the connection to the PostgreSQL server", Error(trimmed(PQerrorMessage(connection_.get()))));
    return {};
}

Result<Rows> Connection::checked(PGresult* raw, const char* what) {
    Rows rows(raw);
    if (!raw) return fail(fmt::format("Failed to {}", what), Error(trimmed(PQerrorMessage(connection_.get()))));
    const auto status = PQresultStatus(raw);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
    // The primary message only: the detail may quote stored values, such as a note's ID.
    const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
    return fail(fmt::format("Failed to {}", what), Error(trimmed(primary ? primary : PQerrorMessage(connection_.get()))));
}

Result<void> Connection::execute(const char* sql) {
    auto rows = checked(PQexec(connection_.get(), sql), "run a database command");
    if (!rows) return std::unexpected(std::move(rows.error()));
    return {};
}

Result<void> Connection::prepare(const StatementText& statement) {
    std::vector<Oid> types;
    for (auto type : statement.parameters) types.push_back(static_cast<Oid>(type));
    auto rows = checked(PQprepare(connection_.get(), statement.name, statement.sql, static_cast<int>(types.size()), types.data()),
                        "prepare a database statement");
    if (!rows) return std::unexpected(Error(fmt::format("Failed to prepare the statement {}", statement.name), std::move(rows.error())));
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
    return checked(PQexecPrepared(connection_.get(), statement.name, static_cast<int>(count), values.data(), lengths.data(),
                                  binary.data(), 1),
                   "run a database statement");
}

std::string redact_password(std::string_view uri) {
    std::string text(uri);
    // URI form: scheme://user:password@host...
    if (const auto scheme = text.find("://"); scheme != std::string::npos) {
        const auto authority = scheme + 3;
        const auto end = text.find_first_of("/?", authority);
        const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at > authority) {
            const auto colon = text.find(':', authority);
            if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // A password parameter, in a URI's query or a keyword/value string.
    for (auto found = text.find("password="); found != std::string::npos; found = text.find("password=", found + 1)) {
        const auto value = found + 9;
        auto end = text.find_first_of("& ", value);
        if (value < text.size() && text[value] == '\'') {
            end = text.find('\'', value + 1);
            if (end != std::string::npos) ++end;
        }
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
    }
    return text;
}

bool is_postgresql_uri(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

}  // namespace quillbox::server::postgres
