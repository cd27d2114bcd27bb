#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "group_commit.hpp"
#include "../service_fixture.hpp"
#include "sqlite.hpp"

namespace quillbox::server::sqlite::test {
namespace {

using quillbox::test_support::TemporaryDirectory;

Database open_or_die(const std::filesystem::path& path) {
    if (auto created = create_private_database_file(path.string()); !created) throw std::runtime_error(created.error().message());
    auto database = Database::open(path.string());
    if (!database) throw std::runtime_error(database.error().message());
    return std::move(*database);
}

std::int64_t count_rows(Database& database) {
    auto statement = database.prepare("SELECT count(*) FROM t");
    if (!statement) throw std::runtime_error(statement.error().message());
    auto use = statement->use();
    if (!use.step().value_or(false)) throw std::runtime_error("no count");
    return use.integer(0);
}

class GroupCommitTest : public ::testing::Test {
protected:
    GroupCommitTest() {
        if (database.pragma_text("PRAGMA journal_mode = WAL").value_or("") != "wal") throw std::runtime_error("no WAL");
        if (!database.execute("CREATE TABLE t (x)")) throw std::runtime_error("no table");
    }

    // Holds the writer in a first write until `queued` more writes wait behind it, then lets all
    // of them run: the queued ones are the next batch.
    void run_behind_a_held_write(GroupCommitWriter& writer, std::vector<std::function<Result<void>()>> queued,
                                 std::vector<Result<void>>& outcomes) {
        std::atomic<bool> holding = false;
        // Set once every queued write is seen waiting: the writer may empty the queue as soon as it
        // is let go, so the wait for the last one must end first.
        std::atomic<bool> released = false;
        std::thread first([&] {
            (void)writer.run([&] {
                holding = true;
                while (!released) std::this_thread::yield();
                return database.execute("INSERT INTO t VALUES ('held')");
            });
        });
        while (!holding) std::this_thread::yield();
        outcomes.assign(queued.size(), {});
        std::vector<std::thread> callers;
        for (std::size_t index = 0; index < queued.size(); ++index) {
            callers.emplace_back([&, index] { outcomes[index] = writer.run(queued[index]); });
            while (writer.waiting() < index + 1) std::this_thread::yield();  // keeps the queue in order
        }
        released = true;
        for (auto& caller : callers) caller.join();
        first.join();
    }

    TemporaryDirectory directory;
    std::filesystem::path path = directory.path() / "t.db";
    Database database = open_or_die(path);
    Database outside = open_or_die(path);
};

TEST_F(GroupCommitTest, WritesWaitingTogetherShareOneTransactionAndAFailureUndoesOnlyItsOwn) {
    struct Case {
        std::size_t max_batch;
        // Rows another connection sees while the last write runs: with grouping, the writes before
        // it in its batch are not committed yet.
        std::int64_t committed_before_last;
    };
    for (const auto& [max_batch, committed_before_last] : {Case{64, 1}, Case{1, 2}}) {
        ASSERT_TRUE(database.execute("DELETE FROM t"));
        std::int64_t seen = -1;
        std::vector<Result<void>> outcomes;
        {
            GroupCommitWriter writer(database, max_batch);
            run_behind_a_held_write(
                writer,
                {
                    [&] { return database.execute("INSERT INTO t VALUES ('kept')"); },
                    [&]() -> Result<void> {
                        if (auto done = database.execute("INSERT INTO t VALUES ('undone')"); !done) return done;
                        return fail("refused after writing");
                    },
                    [&] {
                        seen = count_rows(outside);
                        return database.execute("INSERT INTO t VALUES ('also kept')");
                    },
                },
                outcomes);
        }
        EXPECT_TRUE(outcomes[0].has_value()) << max_batch;
        ASSERT_FALSE(outcomes[1].has_value()) << max_batch;
        EXPECT_EQ(outcomes[1].error().message(), "refused after writing");
        EXPECT_TRUE(outcomes[2].has_value()) << max_batch;
        EXPECT_EQ(seen, committed_before_last) << max_batch;
        EXPECT_EQ(count_rows(outside), 3) << max_batch;  // held, kept, also kept
    }
}

TEST_F(GroupCommitTest, AWriteThatFillsTheDiskFailsAloneAndTheOthersCommit) {
    // A database that may not grow past its present size plays the full disk.
    auto pages = database.pragma_text("PRAGMA page_count");
    ASSERT_TRUE(pages.has_value());
    ASSERT_TRUE(database.pragma_text(("PRAGMA max_page_count = " + std::to_string(std::stoi(*pages) + 4)).c_str()));
    std::vector<Result<void>> outcomes;
    {
        GroupCommitWriter writer(database, 64);
        run_behind_a_held_write(writer,
                                {
                                    [&] { return database.execute("INSERT INTO t VALUES ('before')"); },
                                    [&] { return database.execute("INSERT INTO t VALUES (zeroblob(1000000))"); },
                                    [&] { return database.execute("INSERT INTO t VALUES ('after')"); },
                                },
                                outcomes);
    }
    EXPECT_TRUE(outcomes[0].has_value());
    ASSERT_FALSE(outcomes[1].has_value());
    EXPECT_NE(outcomes[1].error().message().find("database or disk is full"), std::string::npos)
        << outcomes[1].error().message();
    EXPECT_TRUE(outcomes[2].has_value());
    EXPECT_EQ(count_rows(outside), 3);
}

TEST_F(GroupCommitTest, ASubmittedWriteLearnsItsOutcomeOnTheWriterOnceCommitted) {
    std::promise<void> learned;
    std::thread::id learned_on;
    std::int64_t visible_outside = -1;
    Result<void> outcome = fail("not learned");
    {
        GroupCommitWriter writer(database, 64);
        writer.submit([&] { return database.execute("INSERT INTO t VALUES ('submitted')"); },
                      [&](Result<void> committed) {
                          learned_on = std::this_thread::get_id();
                          visible_outside = count_rows(outside);
                          outcome = std::move(committed);
                          learned.set_value();
                      });
        learned.get_future().wait();
        // A callback that throws is dropped, and the writer serves the next write.
        writer.submit([&] { return database.execute("INSERT INTO t VALUES ('thrown')"); },
                      [](Result<void>) { throw std::runtime_error("caller gone"); });
        EXPECT_TRUE(writer.run([&] { return database.execute("INSERT INTO t VALUES ('after')"); }).has_value());
    }
    EXPECT_TRUE(outcome.has_value());
    EXPECT_NE(learned_on, std::this_thread::get_id());
    EXPECT_EQ(visible_outside, 1);
    EXPECT_EQ(count_rows(outside), 3);
}

// A look runs on the writer's connection outside any transaction; false keeps its write and
// `committed` from running, as does a look that throws, and true lets the write commit as any other.
TEST_F(GroupCommitTest, ALookDecidesOutsideAnyTransactionWhetherItsWriteRuns) {
    ASSERT_TRUE(database.execute("INSERT INTO t VALUES ('before')"));
    bool looked_in_transaction = true;
    std::int64_t rows_looked_at = -1;
    std::atomic<int> unwanted_runs = 0;
    std::promise<Result<void>> kept;
    {
        GroupCommitWriter writer(database, 64);
        const auto unwanted_write = [&] {
            ++unwanted_runs;
            return database.execute("INSERT INTO t VALUES ('unwanted')");
        };
        const auto unwanted_outcome = [&](Result<void>) { ++unwanted_runs; };
        writer.submit(
            [&] {
                looked_in_transaction = database.in_transaction();
                rows_looked_at = count_rows(database);
                return false;
            },
            unwanted_write, unwanted_outcome);
        writer.submit([]() -> bool { throw std::runtime_error("lookup failed"); }, unwanted_write, unwanted_outcome);
        writer.submit([] { return true; }, [&] { return database.execute("INSERT INTO t VALUES ('kept')"); },
                      [&](Result<void> committed) { kept.set_value(std::move(committed)); });
        EXPECT_TRUE(kept.get_future().get().has_value());
    }
    EXPECT_FALSE(looked_in_transaction);
    EXPECT_EQ(rows_looked_at, 1);
    EXPECT_EQ(unwanted_runs, 0);
    EXPECT_EQ(count_rows(outside), 2);
}

// Writes into a file no longer at its path would be lost with the process: from the first commit that
// finds it gone, every write is refused as unavailable, and the operator is told once.
TEST_F(GroupCommitTest, AFileDeletedOrReplacedUnderTheWriterRefusesWritesAndIsLoggedOnce) {
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> cases = {
        {"deleted", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
        {"replaced",
         [](const std::filesystem::path& file) {
             const auto replacement = file.string() + ".new";
             std::filesystem::copy_file(file, replacement);
             std::filesystem::rename(replacement, file);
         }},
    };
    for (const auto& [name, move_away] : cases) {
        const auto file = directory.path() / (name + ".db");
        Database connection = open_or_die(file);
        ASSERT_TRUE(connection.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x)")) << name;
        std::vector<std::string> lines;
        GroupCommitWriter writer(connection, 64, [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_TRUE(writer.run([&] { return connection.execute("INSERT INTO t VALUES ('before')"); }).has_value()) << name;
        move_away(file);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto refused = writer.run([&] { return connection.execute("INSERT INTO t VALUES ('lost')"); });
            ASSERT_FALSE(refused.has_value()) << name;
            EXPECT_TRUE(refused.error().unavailable()) << name;
            EXPECT_NE(refused.error().message().find("deleted or replaced"), std::string::npos) << refused.error().message();
        }
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_NE(lines[0].find(file.string()), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("restart the service"), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace quillbox::server::sqlite::test
