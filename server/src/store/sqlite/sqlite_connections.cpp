#include "sqlite_connections.hpp"

#include <fmt/format.h>

#include <utility>

namespace quillbox::server::sqlite {
namespace {

// Applied on every open. WAL lets readers run beside the writer; synchronous=FULL syncs the WAL on
// every commit, so an acknowledged note survives a crash of the process and of the machine.
constexpr const char* kSettings = R"sql(
PRAGMA synchronous = FULL;
PRAGMA foreign_keys = ON;
PRAGMA journal_size_limit = 67108864;
)sql";

}  // namespace

Result<Database> open_connection(const std::string& path) {
    auto database = Database::open(path);
    if (!database) return propagate(database);
    auto mode = database->pragma_text("PRAGMA journal_mode = WAL");
    if (!mode) return propagate(mode);
    if (*mode != "wal") return fail(fmt::format("The database cannot use WAL mode (journal mode is \"{}\")", *mode));
    if (auto set = database->execute(kSettings); !set) return propagate(set);
    return database;
}

Result<std::unique_ptr<Reader>> open_reader(const std::string& path) {
    auto reader = open_connection(path);
    if (!reader) return propagate(reader);
    if (auto read_only = reader->execute("PRAGMA query_only = ON"); !read_only) {
        return propagate(read_only);
    }
    auto read_statements = prepare_read_statements(*reader);
    if (!read_statements) return propagate(read_statements);
    return std::make_unique<Reader>(std::move(*reader), std::move(*read_statements));
}

}  // namespace quillbox::server::sqlite
