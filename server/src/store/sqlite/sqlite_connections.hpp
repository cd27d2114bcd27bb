#pragma once

// The store's connections to its database file: each opened alike, and the reading ones lent out one
// per lookup.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.hpp"
#include "sqlite.hpp"
#include "sqlite_statements.hpp"

namespace quillbox::server::sqlite {

// A connection in WAL mode with the store's settings.
Result<Database> open_connection(const std::string& path);

struct Reader {
    Database database;
    ReadStatements statements;
};

// A connection that refuses to write, with the lookups prepared on it.
Result<std::unique_ptr<Reader>> open_reader(const std::string& path);

// Reading connections, lent out one per lookup.
class ReaderPool {
public:
    class Lease {
    public:
        Lease(ReaderPool& pool, std::unique_ptr<Reader> reader) : pool_(pool), reader_(std::move(reader)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(reader_)); }
        ReadStatements& statements() { return reader_->statements; }
        Database& database() { return reader_->database; }

    private:
        ReaderPool& pool_;
        std::unique_ptr<Reader> reader_;
    };

    void add(std::unique_ptr<Reader> reader) { idle_.push_back(std::move(reader)); }

    Lease acquire() {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [this] { return !idle_.empty(); });
        auto reader = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(reader));
    }

private:
    void give_back(std::unique_ptr<Reader> reader) {
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(reader));
        }
        returned_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Reader>> idle_;
};

}  // namespace quillbox::server::sqlite
