#pragma once

// What every part of the store works through: the writing connection with its statements, the
// reading connections, and the one writer that commits concurrent writes together.

#include <utility>

#include "group_commit.hpp"
#include "sqlite.hpp"
#include "sqlite_connections.hpp"
#include "sqlite_note_store.hpp"
#include "sqlite_statements.hpp"

namespace quillbox::server::sqlite {

struct Engine {
    Engine(Database writing, WriteStatements statements, const SqliteSettings& settings)
        : database(std::move(writing)), write(std::move(statements)), writer(database, settings.max_batch, settings.log) {}

    Database database;
    WriteStatements write;
    ReaderPool readers;
    // Last, so that it stops before the connection and statements it uses go.
    GroupCommitWriter writer;
};

}  // namespace quillbox::server::sqlite
