/*
 * Wraps libpq for a single connection that prepares statements and runs them with binary
 * parameters and binary results. Parameters collects the values in bind order, run hands them to
 * PQexecPrepared, and Rows owns the resulting PGresult and decodes its fields. Every libpq result
 * passes through checked, which turns a failure into a Result error. The rest of the code finds
 * the passwords in a URI or keyword/value connection text, so callers can redact them or remove
 * them from messages.
 */
#include "postgres.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace quillbox::server::postgres {
namespace {

std::string trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Trailing newlines and spaces are dropped, and a null or blank message becomes a fixed text,
    // so an error never reads empty.
    return text.empty() ? "no message from the database" : text;
}

std::string big_endian(std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    // PostgreSQL's binary int8 is big-endian: 1 becomes the bytes 00 00 00 00 00 00 00 01 on any
    // host.
    if constexpr (std::endian::native == std::endian::little) bits = std::byteswap(bits);
    std::string wire(sizeof bits, '\0');
    std::memcpy(wire.data(), &bits, sizeof bits);
    return wire;
}

}  // namespace

Parameters& Parameters::text(std::string_view value) {
    // values_ and null_ grow together, so entry n binds $n+1.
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
    // The binary bool format is a single byte, 1 or 0.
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
    // An empty placeholder keeps the indexes aligned; run sends nullptr for it.
    values_.emplace_back();
    null_.push_back(true);
    return *this;
}

std::int64_t Rows::changed() const {
    const char* count = PQcmdTuples(result_.get());
    // PQcmdTuples gives an empty string for a command that reports no count, which reads as 0.
    return count && *count ? std::stoll(count) : 0;
}

std::string Rows::text(int row, int column) const {
    // Copied by length, since a binary value may hold zero bytes.
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::int64_t Rows::integer(int row, int column) const {
    // Binary integers arrive in network order, 8 bytes for bigint and 4 for integer.
    const auto* value = reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column));
    const int length = PQgetlength(result_.get(), row, column);
    std::uint64_t bits = 0;
    for (int index = 0; index < length; ++index) bits = (bits << 8) | value[index];
    // A 4-byte value is sign-extended: FF FF FF FE reads as 4294967294 unsigned but as -2 through
    // the int32 cast. A NULL field has length 0 and reads as 0, so callers use optional_integer
    // where NULL is possible.
    if (length == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    return static_cast<std::int64_t>(bits);
}

std::optional<std::int64_t> Rows::optional_integer(int row, int column) const {
    if (is_null(row, column)) return std::nullopt;
    return integer(row, column);
}

bool Rows::boolean(int row, int column) const {
    // True only for a single nonzero byte, so a NULL field reads as false.
    return PQgetlength(result_.get(), row, column) == 1 && PQgetvalue(result_.get(), row, column)[0] != 0;
}

std::span<const std::uint8_t> Rows::bytes(int row, int column) const {
    // The span points into the PGresult and is valid only while this Rows lives.
    return {reinterpret_cast<const std::uint8_t*>(PQgetvalue(result_.get(), row, column)),
            static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

Result<Connection> Connection::open(const std::string& uri) {
    Connection connection(PQconnectdb(uri.c_str()));
    // A failed connection still yields an object, whose status is checked next; the unique_ptr
    // frees it on every return.
    if (!connection.connection_) return fail("Cannot connect to the PostgreSQL server: out of memory");
    if (PQstatus(connection.connection_.get()) != CONNECTION_OK) {
        return fail("Cannot connect to the PostgreSQL server", Error(trimmed(PQerrorMessage(connection.connection_.get()))));
    }
    // Notices (for example "relation already exists, skipping") are not the service's to print.
    PQsetNoticeProcessor(connection.connection_.get(), [](void*, const char*) {}, nullptr);
    return connection;
}

Result<void> Connection::reconnect() {
    // PQreset reconnects with the same parameters and blocks until it succeeds or fails; the
    // status then tells which.
    PQreset(connection_.get());
    if (broken()) return fail("Lost the connection to the PostgreSQL server", Error(trimmed(PQerrorMessage(connection_.get()))));
    return {};
}

Result<Rows> Connection::checked(PGresult* raw, const char* what) {
    // Wrapped first, so that PQclear runs on every return path, the error paths included.
    Rows rows(raw);
    // A null result means libpq could not run the command, and only the connection holds the
    // message.
    if (!raw) return fail(fmt::format("Failed to {}", what), Error(trimmed(PQerrorMessage(connection_.get()))));
    const auto status = PQresultStatus(raw);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
    // The primary message only: the detail may quote stored values, such as a note's ID.
    const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
    return fail(fmt::format("Failed to {}", what), Error(trimmed(primary ? primary : PQerrorMessage(connection_.get()))));
}

Result<void> Connection::execute(const char* sql) {
    // The rows are discarded; only success or failure matters.
    auto rows = checked(PQexec(connection_.get(), sql), "run a database command");
    if (!rows) return std::unexpected(std::move(rows.error()));
    return {};
}

Result<void> Connection::prepare(const StatementText& statement) {
    std::vector<Oid> types;
    // The enum's values are the server's type OIDs, so each converts directly.
    for (auto type : statement.parameters) types.push_back(static_cast<Oid>(type));
    auto rows = checked(PQprepare(connection_.get(), statement.name, statement.sql, static_cast<int>(types.size()), types.data()),
                        "prepare a database statement");
    // The cause is kept inside an error that names the statement.
    if (!rows) return std::unexpected(Error(fmt::format("Failed to prepare the statement {}", statement.name), std::move(rows.error())));
    return {};
}

Result<Rows> Connection::run(const StatementText& statement, const Parameters& parameters) {
    const auto count = parameters.values_.size();
    std::vector<const char*> values(count);
    std::vector<int> lengths(count);
    // Every parameter is sent in binary format.
    const std::vector<int> binary(count, 1);
    for (std::size_t index = 0; index < count; ++index) {
        // The pointers refer into the strings inside parameters, which outlive this call.
        values[index] = parameters.null_[index] ? nullptr : parameters.values_[index].data();
        lengths[index] = static_cast<int>(parameters.values_[index].size());
    }
    // The last argument asks for binary results, which Rows decodes.
    return checked(PQexecPrepared(connection_.get(), statement.name, static_cast<int>(count), values.data(), lengths.data(),
                                  binary.data(), 1),
                   "run a database statement");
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
        // Both hex digits must be present and valid: "%41" becomes "A", while "a%4" and "%zz" stay
        // as they are.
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
    // Only called when "://" is present, so authority is the position just past it.
    const auto authority = uri.find("://") + 3;
    const auto end = uri.find_first_of("/?", authority);
    const auto at = uri.rfind('@', end == std::string_view::npos ? std::string_view::npos : end);
    if (at != std::string_view::npos && at > authority) {
        const auto colon = uri.find(':', authority);
        // The first ':' after the scheme splits the user from the password; without one, no span
        // is added.
        if (colon != std::string_view::npos && colon < at) spans.push_back({colon + 1, at - colon - 1});
    }
    const auto query = uri.find('?');
    // Each parameter runs from the character after '?' or '&' to the next '&';
    // "?host=h&password=s" yields a span over "s".
    for (auto start = query; start != std::string_view::npos && start < uri.size();) {
        const auto parameter_end = std::min(uri.find('&', start + 1), uri.size());
        const std::string_view parameter = uri.substr(start + 1, parameter_end - start - 1);
        const auto equals = parameter.find('=');
        // The name is compared after decoding, so "%70assword=s" counts as well.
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
        // An unquoted value ends at the next space or at the end of the text.
        auto end = text.find(' ', value);
        if (value < text.size() && text[value] == '\'') {
            end = text.find('\'', value + 1);
            // A quoted value's span includes both quotes: "password='a b'" covers "'a b'". Without
            // a closing quote, the span runs to the end.
            if (end != std::string_view::npos) ++end;
        }
        spans.push_back({value, (end == std::string_view::npos ? text.size() : end) - value});
    }
    return spans;
}

std::vector<Span> password_spans(std::string_view database) {
    // The presence of "://" alone selects the URI reading.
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
        // An empty password, as in "u:@h", is skipped.
        if (span.length == 0) continue;
        const std::string_view raw = database.substr(span.start, span.length);
        texts.emplace_back(raw);
        // Both forms are kept, since a message may quote either: "p%40w" also gives "p@w".
        if (const std::string decoded = percent_decoded(raw); decoded != raw) texts.push_back(decoded);
    }
    return texts;
}

bool is_postgresql_uri(std::string_view database) {
    // Accepts both scheme spellings.
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

}  // namespace quillbox::server::postgres
