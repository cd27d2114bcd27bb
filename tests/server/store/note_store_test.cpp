#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <random>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "note_store.hpp"
#include "postgres_note_store.hpp"
#include "postgres_schema.hpp"
#include "../service_fixture.hpp"
#include "sqlite_note_store.hpp"
#include "sqlite_schema.hpp"

namespace quillbox::server::test {
namespace {

std::unique_ptr<NoteStore> open_or_die(const std::filesystem::path& path) {
    auto store = open_sqlite_store(SqliteSettings{.path = path.string()});
    if (!store) throw std::runtime_error(describe(store.error()));
    return std::move(*store);
}

// A connection of the test's own, as a second process would see the file.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &connection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path.string());
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { sqlite3_close(connection_); }

    void execute(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(text + " in: " + sql);
        }
    }

    // The first column of the first row as text; empty without a row.
    std::string text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string text;
        if (sqlite3_prepare_v2(connection_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(connection_)) + " in: " + sql);
        }
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* value = sqlite3_column_text(statement, 0);
            text = value ? reinterpret_cast<const char*>(value) : "";
        }
        sqlite3_finalize(statement);
        return text;
    }

    sqlite3* handle() { return connection_; }

private:
    sqlite3* connection_ = nullptr;
};

std::string query_text(const std::filesystem::path& path, const std::string& sql) { return RawConnection(path).text(sql); }

// A database of one backend for one test, the store on it, and the test's own connection to it, as
// another process would see the database.
class Backend {
public:
    virtual ~Backend() = default;
    Result<std::unique_ptr<NoteStore>> open() { return open_with(SchemaChanges::Made); }
    virtual Result<std::unique_ptr<NoteStore>> open_with(SchemaChanges changes) = 0;
    virtual void execute(const std::string& sql) = 0;
    // The first column of every row, as text.
    virtual std::vector<std::string> column(const std::string& sql) = 0;
    virtual int schema_version() const = 0;
    // Makes the database as the release before this one left it, through that release's migrations.
    virtual void create_previous_version() = 0;
    // Leaves an empty database, as before the first start.
    virtual void drop_everything() = 0;
};

class SqliteBackend final : public Backend {
public:
    Result<std::unique_ptr<NoteStore>> open_with(SchemaChanges changes) override {
        return open_sqlite_store(SqliteSettings{.path = path_.string(), .schema_changes = changes});
    }
    void execute(const std::string& sql) override { RawConnection(path_).execute(sql); }
    std::vector<std::string> column(const std::string& sql) override {
        RawConnection connection(path_);
        sqlite3_stmt* statement = nullptr;
        std::vector<std::string> values;
        if (sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot prepare: " + sql);
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* value = sqlite3_column_text(statement, 0);
            values.emplace_back(value ? reinterpret_cast<const char*>(value) : "");
        }
        sqlite3_finalize(statement);
        return values;
    }
    int schema_version() const override { return sqlite::current_schema_version; }
    void drop_everything() override {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_.string() + suffix);
    }
    void create_previous_version() override {
        if (auto created = sqlite::create_private_database_file(path_.string()); !created) {
            throw std::runtime_error(describe(created.error()));
        }
        auto database = sqlite::Database::open(path_.string());
        if (!database) throw std::runtime_error(describe(database.error()));
        auto migrated = sqlite::migrate(*database, sqlite::current_schema_version - 1);
        if (!migrated) throw std::runtime_error(describe(migrated.error()));
    }

private:
    TemporaryDirectory directory_;
    std::filesystem::path path_ = directory_.path() / "notes.db";
};

// The PostgreSQL server of the tests' fixture, named in the file QUILLBOX_TEST_POSTGRES_URI_FILE names;
// empty when there is none.
std::string fixture_postgres_uri() {
    const char* file = std::getenv("QUILLBOX_TEST_POSTGRES_URI_FILE");
    if (!file) return {};
    std::ifstream in(file);
    std::string uri;
    std::getline(in, uri);
    return uri;
}

// Each test gets a schema of its own on the fixture's server, dropped afterwards.
class PostgresBackend final : public Backend {
public:
    explicit PostgresBackend(const std::string& server_uri) {
        std::random_device random;
        schema_ = fmt::format("store_test_{:08x}{:08x}", random(), random());
        uri_ = fmt::format("{}{}options=-csearch_path%3D{}", server_uri,
                           server_uri.find('?') == std::string::npos ? '?' : '&', schema_);
        connection_ = PQconnectdb(server_uri.c_str());
        if (PQstatus(connection_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(connection_));
        execute(fmt::format("CREATE SCHEMA {0}; SET search_path = {0}", schema_));
    }
    PostgresBackend(const PostgresBackend&) = delete;
    PostgresBackend& operator=(const PostgresBackend&) = delete;
    ~PostgresBackend() override {
        PQclear(PQexec(connection_, fmt::format("DROP SCHEMA {} CASCADE", schema_).c_str()));
        PQfinish(connection_);
    }

    Result<std::unique_ptr<NoteStore>> open_with(SchemaChanges changes) override {
        return open_postgres_store(PostgresSettings{.uri = uri_, .connections = 4, .schema_changes = changes});
    }
    void execute(const std::string& sql) override {
        PGresult* result = PQexec(connection_, sql.c_str());
        const auto status = PQresultStatus(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw std::runtime_error(std::string(PQerrorMessage(connection_)) + " in: " + sql);
        }
    }
    std::vector<std::string> column(const std::string& sql) override {
        PGresult* result = PQexec(connection_, sql.c_str());
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            PQclear(result);
            throw std::runtime_error(std::string(PQerrorMessage(connection_)) + " in: " + sql);
        }
        std::vector<std::string> values;
        for (int row = 0; row < PQntuples(result); ++row) values.emplace_back(PQgetvalue(result, row, 0));
        PQclear(result);
        return values;
    }
    int schema_version() const override { return postgres::current_schema_version; }
    void drop_everything() override { execute(fmt::format("DROP SCHEMA {0} CASCADE; CREATE SCHEMA {0}", schema_)); }
    void create_previous_version() override {
        auto connection = postgres::Connection::open(uri_, postgres::default_timeout);
        if (!connection) throw std::runtime_error(describe(connection.error()));
        auto migrated = postgres::migrate(*connection, postgres::current_schema_version - 1);
        if (!migrated) throw std::runtime_error(describe(migrated.error()));
    }

    const std::string& uri() const { return uri_; }

private:
    std::string schema_;
    std::string uri_;
    PGconn* connection_ = nullptr;
};

enum class BackendKind { Sqlite, Postgres };

std::string backend_name(const ::testing::TestParamInfo<BackendKind>& info) {
    return info.param == BackendKind::Sqlite ? "SQLite" : "PostgreSQL";
}

// The store's behaviour, the same on every backend.
class StoreTest : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override {
        if (GetParam() == BackendKind::Sqlite) {
            backend = std::make_unique<SqliteBackend>();
        } else {
            const auto server = fixture_postgres_uri();
            if (server.empty()) {
                GTEST_SKIP() << "no PostgreSQL server: run through ctest, whose postgres fixture starts one";
            }
            backend = std::make_unique<PostgresBackend>(server);
        }
        store = open_or_die();
    }

    std::unique_ptr<NoteStore> open_or_die() {
        auto opened = backend->open();
        if (!opened) throw std::runtime_error(describe(opened.error()));
        return std::move(*opened);
    }

    Result<Insertion> insert(std::string_view id, const models::CreateNoteRequest& content,
                             std::optional<std::int64_t> expires_at = std::nullopt,
                             std::optional<TokenHash> token_hash = hash_token("token")) {
        return store->insert_note(NewNote{id, content, token_hash, kStartTime, expires_at, std::nullopt});
    }

    ViewOutcome view(std::string_view id, std::int64_t now = kStartTime) {
        auto outcome = store->view_note(id, now);
        if (!outcome) throw std::runtime_error(describe(outcome.error()));
        return std::move(*outcome);
    }

    std::int64_t stored_bytes() {
        auto bytes = store->stored_bytes();
        if (!bytes) throw std::runtime_error(describe(bytes.error()));
        return *bytes;
    }

    std::int64_t note_count() {
        auto notes = store->count_notes();
        if (!notes) throw std::runtime_error(describe(notes.error()));
        return *notes;
    }

    std::string count(const std::string& table) { return backend->column("SELECT count(*) FROM " + table).at(0); }
    std::vector<std::string> ids(const std::string& table) { return backend->column("SELECT id FROM " + table + " ORDER BY id"); }

    std::unique_ptr<Backend> backend;
    std::unique_ptr<NoteStore> store;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(BackendKind::Sqlite, BackendKind::Postgres), backend_name);

using Strings = std::vector<std::string>;

TEST_P(StoreTest, KeepsNotesAndViewCountsAcrossReopening) {
    const auto content = valid_note(std::nullopt, 5);
    ASSERT_EQ(insert("kept", content), Insertion::Stored);
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("kept")));
    store.reset();
    store = open_or_die();

    const auto outcome = view("kept");
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(outcome));
    const auto& note = std::get<models::NoteResponse>(outcome);
    EXPECT_EQ(note.view_count, 2);
    EXPECT_EQ(note.encrypted_content, content.encrypted_content);
    EXPECT_EQ(note.salt, content.salt);
    EXPECT_EQ(note.nonce, content.nonce);
    EXPECT_EQ(note.content_type, models::ContentType::Plaintext);
    EXPECT_EQ(note.created_at, kStartTime);
    EXPECT_EQ(note.max_views, 5);
    EXPECT_TRUE(note.deletable);
}

// Large contents take other paths into and out of the database than small ones; all read back the
// same and are counted alike (each note here is gone after its two views).
TEST_P(StoreTest, KeepsContentsOfEverySizeExactly) {
    for (const std::size_t size : {std::size_t{0}, view_done_on_store_thread_below - 100, view_done_on_store_thread_below,
                                   content_written_in_place_bytes - 1, content_written_in_place_bytes,
                                   3 * content_written_in_place_bytes + 7}) {
        SCOPED_TRACE(size);
        auto content = valid_note(std::nullopt, 2);
        content.encrypted_content.clear();
        for (std::size_t at = 0; at < size; ++at) content.encrypted_content.push_back("AZaz09+/"[at * 7 % 8]);
        const std::string id = "sized" + std::to_string(size);
        ASSERT_EQ(insert(id, content), Insertion::Stored);
        EXPECT_EQ(stored_bytes(), static_cast<std::int64_t>(size + content.salt.size() + content.nonce.size()));
        for (int round = 0; round < 2; ++round) {  // the second view is its last and retires it
            const auto outcome = view(id);
            ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(outcome));
            EXPECT_TRUE(std::get<models::NoteResponse>(outcome).encrypted_content == content.encrypted_content);
        }
    }
}

// A view asks for room for the note's answer once the note is found and before its view counts;
// refused, it counts nothing, so that a one-view note outlives a busy moment. Small and large contents
// take different paths to the claim.
TEST_P(StoreTest, AViewWithoutRoomCountsNothing) {
    for (const std::size_t size : {std::size_t{40}, 2 * view_done_on_store_thread_below}) {
        SCOPED_TRACE(size);
        auto content = valid_note(std::nullopt, 1);
        content.encrypted_content = std::string(size, 'Q');
        const std::string id = "roomless" + std::to_string(size);
        ASSERT_EQ(insert(id, content), Insertion::Stored);
        std::vector<std::size_t> asked;
        const auto view_with_room = [&](std::string_view viewed, bool room) {
            auto outcome = wait_for_offloaded<Result<ViewOutcome>>([&](Offload offload, auto done) {
                store->view_note(viewed, kStartTime, std::move(offload),
                                 [&asked, room](std::size_t bytes) {
                                     asked.push_back(bytes);
                                     return room;
                                 },
                                 std::move(done));
            });
            if (!outcome) throw std::runtime_error(describe(outcome.error()));
            return std::move(*outcome);
        };
        EXPECT_EQ(view_with_room(id, false), ViewOutcome(NoRoom{}));
        EXPECT_EQ(view_with_room(id, false), ViewOutcome(NoRoom{}));
        const auto viewed = view_with_room(id, true);
        ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(viewed));
        EXPECT_EQ(std::get<models::NoteResponse>(viewed).view_count, 1);
        // Asked each time with the stored size, which includes the content's bytes.
        ASSERT_EQ(asked.size(), 3u);
        for (const std::size_t bytes : asked) EXPECT_GE(bytes, size);
        // What a view finds absent needs no room.
        EXPECT_EQ(view_with_room(id, false), ViewOutcome(Absence::Gone));
        EXPECT_EQ(view_with_room("never-stored", false), ViewOutcome(Absence::NotFound));
        EXPECT_EQ(asked.size(), 3u);
    }
}

TEST_P(StoreTest, RefusesAnIdThatIsStoredOrRetired) {
    const auto content = valid_note(std::nullopt, 1);
    ASSERT_EQ(insert("taken", content), Insertion::Stored);
    EXPECT_EQ(insert("taken", content), Insertion::IdTaken);
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("taken")));  // its only view retires it
    EXPECT_EQ(view("taken"), ViewOutcome(Absence::Gone));
    EXPECT_EQ(insert("taken", content), Insertion::IdTaken);
}

TEST_P(StoreTest, LastAllowedViewRemovesTheContent) {
    ASSERT_EQ(insert("once", valid_note(std::nullopt, 1)), Insertion::Stored);
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("once")));
    EXPECT_EQ(count("notes"), "0");
    EXPECT_EQ(count("note_contents"), "0");
    EXPECT_EQ(ids("retired_notes"), Strings{"once"});
}

TEST_P(StoreTest, AViewAtOrPastTheExpiryRetiresTheNote) {
    ASSERT_EQ(insert("brief", valid_note(), kStartTime + 10), Insertion::Stored);
    EXPECT_TRUE(std::holds_alternative<models::NoteResponse>(view("brief", kStartTime + 9)));
    EXPECT_EQ(view("brief", kStartTime + 10), ViewOutcome(Absence::Gone));
    EXPECT_EQ(count("notes"), "0");
    EXPECT_EQ(ids("retired_notes"), Strings{"brief"});
    EXPECT_EQ(view("never-stored"), ViewOutcome(Absence::NotFound));
}

TEST_P(StoreTest, StatusTellsViewsLeftWithoutCountingOrRetiring) {
    const auto content = valid_note(std::nullopt, 2);
    ASSERT_EQ(insert("asked", content, kStartTime + 10), Insertion::Stored);
    const auto status = [&](std::string_view id, std::int64_t now = kStartTime) {
        auto outcome = store->note_status(id, now);
        if (!outcome) throw std::runtime_error(describe(outcome.error()));
        return std::move(*outcome);
    };
    for (int asked = 0; asked < 3; ++asked) {
        const auto outcome = status("asked");
        const auto* found = std::get_if<NoteStatus>(&outcome);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->remaining_views, 2);
        EXPECT_EQ(found->expires_at, kStartTime + 10);
        EXPECT_EQ(found->salt, content.salt);
    }
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("asked")));
    EXPECT_EQ(std::get<NoteStatus>(status("asked")).remaining_views, 1);
    // Past its expiry the status says gone, yet leaves the note for the view or the purge to retire.
    EXPECT_TRUE(std::holds_alternative<Absence>(status("asked", kStartTime + 10)));
    EXPECT_EQ(std::get<Absence>(status("asked", kStartTime + 10)), Absence::Gone);
    EXPECT_EQ(count("notes"), "1");
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("asked")));  // the last allowed view
    EXPECT_EQ(std::get<Absence>(status("asked")), Absence::Gone);
    EXPECT_EQ(std::get<Absence>(status("never-stored")), Absence::NotFound);
}

TEST_P(StoreTest, ParallelViewersClaimExactlyTheAllowedViews) {
    constexpr int kViewers = 16;
    for (const std::int32_t limit : {1, 3, 5}) {
        const std::string id = "limit" + std::to_string(limit);
        ASSERT_EQ(insert(id, valid_note(std::nullopt, limit)), Insertion::Stored);
        std::latch start(kViewers);
        std::vector<ViewOutcome> outcomes(kViewers, ViewOutcome(Absence::NotFound));
        std::vector<std::thread> viewers;
        for (int index = 0; index < kViewers; ++index) {
            viewers.emplace_back([&, index] {
                start.arrive_and_wait();
                outcomes[static_cast<std::size_t>(index)] = view(id);
            });
        }
        for (auto& viewer : viewers) viewer.join();
        std::vector<std::int32_t> counts;
        int gone = 0;
        for (const auto& outcome : outcomes) {
            if (const auto* note = std::get_if<models::NoteResponse>(&outcome)) counts.push_back(note->view_count);
            if (outcome == ViewOutcome(Absence::Gone)) ++gone;
        }
        std::ranges::sort(counts);
        std::vector<std::int32_t> expected(static_cast<std::size_t>(limit));
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(counts, expected) << "limit " << limit;
        EXPECT_EQ(gone, kViewers - limit) << "limit " << limit;
    }
}

// Views of a note whose row another transaction holds wait inside the database, each on a connection
// of the pool: one viewer more than the pool's four then waits for a connection.
TEST_P(StoreTest, PoolFiguresShowConnectionsInUseAndWaits) {
    if (GetParam() == BackendKind::Sqlite) {
        EXPECT_FALSE(store->pool_figures().has_value());
        return;
    }
    const auto idle = store->pool_figures();
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->connections, 4u);
    EXPECT_EQ(idle->in_use, 0u);
    EXPECT_EQ(idle->waits, 0u);

    ASSERT_EQ(insert("held", valid_note(std::nullopt, 100)), Insertion::Stored);
    backend->execute("BEGIN; SELECT 1 FROM notes WHERE id = 'held' FOR UPDATE");
    std::vector<std::thread> viewers;
    for (int index = 0; index < 5; ++index) viewers.emplace_back([&] { view("held"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    PoolFigures busy;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        busy = *store->pool_figures();
    } while ((busy.in_use < 4 || busy.waits < 1) && std::chrono::steady_clock::now() < deadline);
    backend->execute("COMMIT");
    for (auto& viewer : viewers) viewer.join();
    EXPECT_EQ(busy.in_use, 4u);
    EXPECT_EQ(busy.waits, 1u);

    const auto after = store->pool_figures();
    EXPECT_EQ(after->in_use, 0u);
    EXPECT_EQ(after->waits, 1u);
    EXPECT_GT(after->wait_seconds, 0);
}

TEST_P(StoreTest, PurgeRetiresExpiredNotesAndLaterForgetsThem) {
    ASSERT_EQ(insert("soon", valid_note(), kStartTime + 10), Insertion::Stored);
    ASSERT_EQ(insert("later", valid_note(), kStartTime + 100), Insertion::Stored);
    ASSERT_EQ(insert("never", valid_note()), Insertion::Stored);

    EXPECT_EQ(store->purge_expired(kStartTime + 9), 0);
    EXPECT_EQ(store->purge_expired(kStartTime + 10), 1);
    EXPECT_EQ(ids("notes"), (Strings{"later", "never"}));
    EXPECT_EQ(ids("note_contents"), (Strings{"later", "never"}));
    EXPECT_EQ(view("soon", kStartTime + 10), ViewOutcome(Absence::Gone));
    EXPECT_TRUE(std::holds_alternative<models::NoteResponse>(view("later", kStartTime + 10)));

    // A retired ID answers "gone" for the retention period, then "not found".
    EXPECT_EQ(store->purge_expired(kStartTime + 10 + retired_id_retention_seconds - 1), 1);
    EXPECT_EQ(view("soon", kStartTime + 10 + retired_id_retention_seconds - 1), ViewOutcome(Absence::Gone));
    EXPECT_EQ(store->purge_expired(kStartTime + 10 + retired_id_retention_seconds), 0);
    EXPECT_EQ(view("soon", kStartTime + 10 + retired_id_retention_seconds), ViewOutcome(Absence::NotFound));
    EXPECT_EQ(view("later", kStartTime + 10 + retired_id_retention_seconds), ViewOutcome(Absence::Gone));
    EXPECT_TRUE(std::holds_alternative<models::NoteResponse>(view("never", kStartTime + 10 + retired_id_retention_seconds)));
}

TEST_P(StoreTest, PurgeWorksThroughMoreExpiredNotesThanOneBatchHolds) {
    // Written straight into the database, in one transaction, as many creates over time would have.
    constexpr int kExpired = 1'234;
    backend->execute(
        "WITH RECURSIVE n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kExpired) +
        ") INSERT INTO notes (id, salt, nonce, content_type, created_at, expires_at, view_count, stored_bytes)"
        " SELECT 'x' || i, 's', 'n', 'plaintext', 0, 5, 0, 3 FROM n;"
        "INSERT INTO note_contents (id, encrypted_content) SELECT id, 'c' FROM notes;");
    ASSERT_EQ(insert("kept", valid_note()), Insertion::Stored);

    EXPECT_EQ(store->purge_expired(kStartTime), kExpired);
    EXPECT_EQ(ids("notes"), Strings{"kept"});
    EXPECT_EQ(count("retired_notes"), std::to_string(kExpired));
    EXPECT_EQ(view("x1000"), ViewOutcome(Absence::Gone));
    EXPECT_EQ(store->purge_expired(kStartTime + retired_id_retention_seconds), 0);
    EXPECT_EQ(count("retired_notes"), "0");
}

TEST_P(StoreTest, DeletesOnlyWithTheMatchingTokenHash) {
    ASSERT_EQ(insert("guarded", valid_note()), Insertion::Stored);
    ASSERT_EQ(insert("tokenless", valid_note(), std::nullopt, std::nullopt), Insertion::Stored);

    EXPECT_EQ(store->delete_note("guarded", hash_token("Token")), Deletion::WrongToken);
    EXPECT_EQ(store->delete_note("guarded", hash_token("")), Deletion::WrongToken);
    EXPECT_EQ(store->delete_note("tokenless", hash_token("")), Deletion::WrongToken);
    EXPECT_EQ(store->delete_note("missing", hash_token("token")), Deletion::NotFound);
    EXPECT_EQ(store->delete_note("guarded", hash_token("token")), Deletion::Deleted);
    EXPECT_EQ(count("note_contents WHERE id = 'guarded'"), "0");
    EXPECT_EQ(store->delete_note("guarded", hash_token("token")), Deletion::NotFound);
    // A deleted note is not retired: it is simply not there.
    EXPECT_EQ(view("guarded"), ViewOutcome(Absence::NotFound));

    const auto tokenless = view("tokenless");
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(tokenless));
    EXPECT_FALSE(std::get<models::NoteResponse>(tokenless).deletable);
}

TEST_P(StoreTest, StoresReportsWithTheirNotesInOrder) {
    const models::AbuseReportRequest report{{"b", "a", "b"}, "spam", std::nullopt, "x@example.org"};
    ASSERT_EQ(store->insert_report("r1", report, kStartTime, std::nullopt), Insertion::Stored);
    EXPECT_EQ(store->insert_report("r1", report, kStartTime, std::nullopt), Insertion::IdTaken);
    EXPECT_EQ(backend->column("SELECT note_id FROM report_notes ORDER BY position"), (Strings{"b", "a", "b"}));
    EXPECT_EQ(backend->column("SELECT reason || '|' || coalesce(description, 'null') || '|' || reporter_email FROM reports"),
              Strings{"spam|null|x@example.org"});
}

TEST_P(StoreTest, ATakedownRemovesTheContentAndTheIdAnswersRemoved) {
    ASSERT_EQ(insert("bad", valid_note()), Insertion::Stored);
    ASSERT_EQ(insert("spent", valid_note(std::nullopt, 1)), Insertion::Stored);
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("spent")));  // retired by its last view
    ASSERT_EQ(insert("kept", valid_note()), Insertion::Stored);

    EXPECT_EQ(store->take_down_note("bad", kStartTime + 1, "ann"), Takedown::TakenDown);
    EXPECT_EQ(store->take_down_note("spent", kStartTime + 2, "ann"), Takedown::TakenDown);
    EXPECT_EQ(store->take_down_note("bad", kStartTime + 3, "ann"), Takedown::AlreadyRemoved);
    EXPECT_EQ(store->take_down_note("never-stored", kStartTime + 3, "ann"), Takedown::NotFound);

    EXPECT_EQ(ids("notes"), Strings{"kept"});
    EXPECT_EQ(ids("note_contents"), Strings{"kept"});
    for (const char* id : {"bad", "spent"}) {
        EXPECT_EQ(view(id), ViewOutcome(Absence::Removed)) << id;
        const auto status = store->note_status(id, kStartTime);
        ASSERT_TRUE(status.has_value()) << describe(status.error());
        EXPECT_EQ(std::get<Absence>(*status), Absence::Removed) << id;
        EXPECT_EQ(insert(id, valid_note()), Insertion::IdTaken) << id;
    }
    EXPECT_EQ(view("never-stored"), ViewOutcome(Absence::NotFound));
    EXPECT_EQ(stored_bytes(), 112);
    // Only the changes are audited, each with its own time and who made it.
    EXPECT_EQ(store->audit_entries(10), (std::vector<AuditEntry>{{kStartTime + 1, "takedown", "bad", "ann"},
                                                                 {kStartTime + 2, "takedown", "spent", "ann"}}));

    // A removed ID is remembered as long as any retired one, from its takedown.
    ASSERT_TRUE(store->purge_expired(kStartTime + 1 + retired_id_retention_seconds));
    EXPECT_EQ(view("bad"), ViewOutcome(Absence::NotFound));
    EXPECT_EQ(view("spent"), ViewOutcome(Absence::Removed));
}

TEST_P(StoreTest, ResolvingAReportTakesItOffTheOpenList) {
    const models::AbuseReportRequest first{{"n1", "n2"}, "spam", "password: hunter2", "x@example.org"};
    const models::AbuseReportRequest second{{"n3"}, "phishing", std::nullopt, std::nullopt};
    ASSERT_EQ(store->insert_report("r-late", first, kStartTime + 5, std::nullopt), Insertion::Stored);
    ASSERT_EQ(store->insert_report("r-early", second, kStartTime, std::nullopt), Insertion::Stored);
    ASSERT_EQ(store->insert_report("r-middle", second, kStartTime + 1, std::nullopt), Insertion::Stored);
    const StoredReport late{"r-late", kStartTime + 5, std::nullopt, {"n1", "n2"}, "spam", "password: hunter2", "x@example.org"};
    const StoredReport early{"r-early", kStartTime, std::nullopt, {"n3"}, "phishing", std::nullopt, std::nullopt};

    const auto open_ids = [&](std::size_t limit) {
        auto reports = store->open_reports(limit);
        if (!reports) throw std::runtime_error(describe(reports.error()));
        Strings found;
        for (const auto& report : *reports) found.push_back(report.id);
        return found;
    };
    EXPECT_EQ(open_ids(10), (Strings{"r-early", "r-middle", "r-late"}));
    EXPECT_EQ(open_ids(2), (Strings{"r-early", "r-middle"}));
    EXPECT_EQ(store->open_reports(10).value().back(), late);
    EXPECT_EQ(store->find_report("r-early").value(), std::optional(early));

    EXPECT_EQ(store->resolve_report("r-middle", kStartTime + 9, "ann"), Resolution::Resolved);
    EXPECT_EQ(store->resolve_report("r-middle", kStartTime + 10, "ann"), Resolution::AlreadyResolved);
    EXPECT_EQ(store->resolve_report("r-none", kStartTime + 10, "ann"), Resolution::NotFound);
    EXPECT_EQ(open_ids(10), (Strings{"r-early", "r-late"}));
    const auto resolved = store->find_report("r-middle");
    ASSERT_TRUE(resolved.has_value() && resolved->has_value());
    EXPECT_EQ((*resolved)->resolved_at, kStartTime + 9);
    EXPECT_EQ((*resolved)->note_ids, Strings{"n3"});
    EXPECT_EQ(store->find_report("r-none").value(), std::nullopt);
    EXPECT_EQ(store->audit_entries(10), (std::vector<AuditEntry>{{kStartTime + 9, "resolve", "r-middle", "ann"}}));
}

TEST_P(StoreTest, ListsContactMessagesAndTheLatestAuditEntries) {
    ASSERT_TRUE(store->insert_contact({"Bea", "b@x", "later", "second"}, kStartTime + 1, std::nullopt));
    ASSERT_TRUE(store->insert_contact({"Al", "a@x", "hello", "first\nline two"}, kStartTime, std::nullopt));
    const auto messages = store->contact_messages(10);
    ASSERT_TRUE(messages.has_value()) << describe(messages.error());
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].name, "Al");
    EXPECT_EQ((*messages)[0].message, "first\nline two");
    EXPECT_EQ((*messages)[0].received_at, kStartTime);
    EXPECT_EQ((*messages)[1].subject, "later");
    EXPECT_EQ(store->contact_messages(1).value().size(), 1u);

    for (int index = 0; index < 5; ++index) {
        ASSERT_TRUE(store->append_audit({kStartTime + index, "show-report", "r" + std::to_string(index), "bo"}));
    }
    EXPECT_EQ(store->audit_entries(2), (std::vector<AuditEntry>{{kStartTime + 3, "show-report", "r3", "bo"},
                                                                {kStartTime + 4, "show-report", "r4", "bo"}}));
}

TEST_P(StoreTest, RetentionForgetsOldReportsAndContactMessagesOnly) {
    const models::AbuseReportRequest report{{"n1", "n2"}, "spam", "password: hunter2", std::nullopt};
    ASSERT_EQ(store->insert_report("r-old", report, kStartTime, std::nullopt), Insertion::Stored);
    ASSERT_EQ(store->insert_report("r-new", report, kStartTime + 100, std::nullopt), Insertion::Stored);
    ASSERT_EQ(store->resolve_report("r-old", kStartTime + 50, "ann"), Resolution::Resolved);
    ASSERT_TRUE(store->insert_contact({"n", "e@x", "s", "old"}, kStartTime, std::nullopt));
    ASSERT_TRUE(store->insert_contact({"n", "e@x", "s", "new"}, kStartTime + 100, std::nullopt));
    const std::int64_t bytes_before = stored_bytes();

    EXPECT_EQ(store->purge_old_messages(kStartTime + 99), 2);
    EXPECT_EQ(ids("reports"), Strings{"r-new"});
    EXPECT_EQ(backend->column("SELECT report_id FROM report_notes ORDER BY position"), (Strings{"r-new", "r-new"}));
    EXPECT_EQ(backend->column("SELECT message FROM contact_messages"), Strings{"new"});
    EXPECT_EQ(stored_bytes(), bytes_before / 2);  // the quota gets their room back
    EXPECT_EQ(store->purge_old_messages(kStartTime + 99), 0);

    // More than one batch of old messages.
    backend->execute(
        "INSERT INTO contact_messages (name, email, subject, message, created_at)"
        " SELECT 'n', 'e', 's', 'm', 0 FROM (SELECT 1 FROM storage_usage AS a, storage_usage AS b, storage_usage AS c LIMIT 1100) AS many");
    EXPECT_EQ(store->purge_old_messages(kStartTime), 1100);
    EXPECT_EQ(count("contact_messages"), "1");
    EXPECT_EQ(stored_bytes(), bytes_before / 2);
}

TEST_P(StoreTest, CountsTheNotesAndBytesItHoldsOnEveryPath) {
    const auto note = valid_note(std::nullopt, 1);  // 56 + 24 + 32 bytes of base64
    const std::int64_t note_bytes = 112;
    ASSERT_EQ(stored_bytes(), 0);
    ASSERT_EQ(note_count(), 0);
    ASSERT_EQ(insert("a", note), Insertion::Stored);
    ASSERT_EQ(insert("b", note, kStartTime + 10), Insertion::Stored);
    ASSERT_EQ(insert("c", note), Insertion::Stored);
    ASSERT_EQ(insert("a", note), Insertion::IdTaken);
    EXPECT_EQ(stored_bytes(), 3 * note_bytes);
    EXPECT_EQ(note_count(), 3);

    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("a")));  // its last view
    EXPECT_EQ(stored_bytes(), 2 * note_bytes);
    EXPECT_EQ(note_count(), 2);
    ASSERT_EQ(store->purge_expired(kStartTime + 10), 1);
    EXPECT_EQ(stored_bytes(), note_bytes);
    EXPECT_EQ(note_count(), 1);
    ASSERT_EQ(store->delete_note("c", hash_token("token")), Deletion::Deleted);
    EXPECT_EQ(stored_bytes(), 0);
    EXPECT_EQ(note_count(), 0);

    ASSERT_EQ(store->insert_report("r", {{"ab", "c"}, "why", "more", std::nullopt}, kStartTime, std::nullopt), Insertion::Stored);
    EXPECT_EQ(stored_bytes(), 3 + 3 + 4);
    EXPECT_EQ(note_count(), 0);
    ASSERT_TRUE(store->insert_contact({"n", "e@x", "s", "message"}, kStartTime, std::nullopt));
    EXPECT_EQ(stored_bytes(), 10 + 1 + 3 + 1 + 7);
    // Spread over several rows, so that concurrent writers need not all update the same one.
    EXPECT_GT(std::stoi(backend->column("SELECT count(*) FROM storage_usage WHERE bytes != 0").at(0)), 1);
}

// Instances side by side on one database (on SQLite, stores in one process as a service and the admin
// commands would be), each with writes in flight: together they never store more than the quota, with
// creates alone or every kind of write. Each write counts for its whole body, more than it stores.
TEST_P(StoreTest, ParallelWritesOfSeveralInstancesNeverPassTheQuota) {
    constexpr int kWriters = 16;
    constexpr int kInstances = 4;
    constexpr std::int64_t kBody = 300'000;
    constexpr std::int64_t kQuotaRoom = 1'000'000;
    const models::CreateNoteRequest note = valid_note(std::nullopt, std::nullopt, 200'000);  // stores 266,724
    const models::AbuseReportRequest report{{"n"}, "spam", std::string(250'000, 'd'), std::nullopt};
    const models::ContactRequest contact{"n", "e@x", "s", std::string(250'000, 'm')};
    std::vector<std::unique_ptr<NoteStore>> instances;
    for (int index = 0; index < kInstances; ++index) instances.push_back(open_or_die());

    struct Case {
        const char* name;
        // Writer `index` creates a note when index % kinds is 0, else a report (1) or a contact message (2).
        int kinds;
    };
    for (const auto& [name, kinds] : {Case{"creates", 1}, Case{"every kind", 3}}) {
        SCOPED_TRACE(name);
        const std::int64_t before = stored_bytes();
        const StorageQuota quota{.max_bytes = before + kQuotaRoom, .incoming = kBody, .largest_incoming = kBody};
        std::latch start(kWriters);
        std::vector<Result<Insertion>> outcomes(kWriters, Insertion::IdTaken);
        std::vector<std::thread> writers;
        for (int index = 0; index < kWriters; ++index) {
            writers.emplace_back([&, index, kinds] {
                NoteStore& instance = *instances[static_cast<std::size_t>(index % kInstances)];
                const std::string id = fmt::format("{}-{}", kinds, index);
                auto& outcome = outcomes[static_cast<std::size_t>(index)];
                start.arrive_and_wait();
                switch (index % kinds) {
                    case 0: outcome = instance.insert_note(NewNote{id, note, std::nullopt, kStartTime, std::nullopt, quota}); break;
                    case 1: outcome = instance.insert_report(id, report, kStartTime, quota); break;
                    default: outcome = instance.insert_contact(contact, kStartTime, quota); break;
                }
            });
        }
        for (auto& writer : writers) writer.join();
        int stored = 0;
        for (const auto& outcome : outcomes) {
            ASSERT_TRUE(outcome.has_value()) << describe(outcome.error());
            EXPECT_NE(*outcome, Insertion::IdTaken);
            if (*outcome == Insertion::Stored) ++stored;
        }
        // Three bodies fit in the room, a fourth does not: whatever the order, exactly three are stored.
        EXPECT_EQ(stored, 3);
        EXPECT_LE(stored_bytes(), quota.max_bytes);
        EXPECT_GT(stored_bytes() - before, 2 * 250'000);
    }
}

TEST_P(StoreTest, RefusesADatabaseOfANewerRelease) {
    store.reset();
    backend->execute("UPDATE schema_version SET version = version + 1");
    auto reopened = backend->open();
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().message(),
              fmt::format("The database has schema version {}, newer than the {} this quillbox-server knows; it was "
                          "written by a newer release",
                          backend->schema_version() + 1, backend->schema_version()));
}

// What the previous release stored: a note, a retired ID, a report and a contact message.
constexpr const char* kPreviousReleaseRows = R"sql(
INSERT INTO notes (id, salt, nonce, content_type, created_at, expires_at, view_count, max_views, deletion_token_hash, stored_bytes)
    VALUES ('old', 'c2FsdA==', 'bm9uY2U=', 'markdown', 1700000000, NULL, 1, 3, NULL, 28);
INSERT INTO note_contents (id, encrypted_content) VALUES ('old', 'Y29udGVudA==');
INSERT INTO retired_notes (id, retired_at) VALUES ('spent', 1700000000);
INSERT INTO reports (id, reason, description, reporter_email, created_at) VALUES ('r', 'spam', 'pw', NULL, 1700000000);
INSERT INTO report_notes (report_id, position, note_id) VALUES ('r', 0, 'old');
INSERT INTO contact_messages (name, email, subject, message, created_at) VALUES ('n', 'e', 's', 'm', 1700000000);
)sql";

TEST_P(StoreTest, UpgradesADatabaseOfThePreviousRelease) {
    store.reset();
    backend->drop_everything();
    backend->create_previous_version();
    backend->execute(kPreviousReleaseRows);
    store = open_or_die();
    EXPECT_EQ(backend->column("SELECT version FROM schema_version"), Strings{std::to_string(backend->schema_version())});

    const auto viewed = view("old");
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(viewed));
    EXPECT_EQ(std::get<models::NoteResponse>(viewed).view_count, 2);
    EXPECT_EQ(view("spent"), ViewOutcome(Absence::Gone));
    const auto reports = store->open_reports(10);
    ASSERT_TRUE(reports.has_value()) << describe(reports.error());
    EXPECT_EQ(*reports, (std::vector<StoredReport>{{"r", 1700000000, std::nullopt, {"old"}, "spam", "pw", std::nullopt}}));
    EXPECT_EQ(store->contact_messages(10).value().size(), 1u);

    // The new tools work on the old rows, and what they remove is uncounted.
    EXPECT_EQ(stored_bytes(), 28 + 4 + 2 + 3 + 4);
    EXPECT_EQ(store->take_down_note("old", kStartTime, "ann"), Takedown::TakenDown);
    EXPECT_EQ(view("old"), ViewOutcome(Absence::Removed));
    EXPECT_EQ(store->take_down_note("spent", kStartTime, "ann"), Takedown::TakenDown);
    EXPECT_EQ(store->purge_old_messages(kStartTime), 2);
    EXPECT_EQ(stored_bytes(), 0);
}

// The moderators' commands open the store this way: a database of the previous release, which its
// instances may still be serving, is refused and left exactly as it was.
TEST_P(StoreTest, RefusesToUpgradeWhenSchemaChangesAreRefused) {
    store.reset();
    backend->drop_everything();
    backend->create_previous_version();
    backend->execute(kPreviousReleaseRows);
    const auto snapshot = [&] {
        Strings state = backend->column("SELECT version FROM schema_version");
        for (const char* table : {"notes", "note_contents", "retired_notes", "reports", "report_notes", "contact_messages", "audit_log"}) {
            state.push_back(fmt::format("{} {}", table, count(table)));
        }
        state.push_back(backend->column("SELECT view_count FROM notes").at(0));
        return state;
    };
    const Strings before = snapshot();

    auto refused = backend->open_with(SchemaChanges::Refused);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              fmt::format("The database has schema version {}, older than the {} of this quillbox-server, and admin "
                          "commands never change a schema: instances of an older release may still be running on it. "
                          "Upgrade it by starting the upgraded service on it, or with quillbox-server admin migrate once "
                          "every instance is stopped",
                          backend->schema_version() - 1, backend->schema_version()));
    EXPECT_EQ(snapshot(), before);
    EXPECT_THROW(backend->column("SELECT actor FROM audit_log"), std::runtime_error) << "the newest version's column was added";

    // An empty database is refused too, and stays empty.
    backend->drop_everything();
    auto empty = backend->open_with(SchemaChanges::Refused);
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().message().starts_with("The database has no quillbox-server schema yet, and admin commands"))
        << empty.error().message();
    EXPECT_THROW(backend->column("SELECT version FROM schema_version"), std::runtime_error);

    // Once the service has brought it up to date, the same store opens.
    backend->create_previous_version();
    ASSERT_TRUE(backend->open().has_value());
    auto current = backend->open_with(SchemaChanges::Refused);
    ASSERT_TRUE(current.has_value()) << describe(current.error());
}

TEST_P(StoreTest, IsReadyOnlyWhileItsTablesAnswer) {
    const auto ready = store->check_ready();
    ASSERT_TRUE(ready.has_value()) << describe(ready.error());
    backend->execute("DROP TABLE schema_version");
    const auto unready = store->check_ready();
    ASSERT_FALSE(unready.has_value());
    EXPECT_NE(describe(unready.error()).find("schema_version"), std::string::npos) << describe(unready.error());
}

// SQLite-specific behaviour: the file, its journal mode and its locks.
class NoteStoreTest : public ::testing::Test {
protected:
    Result<Insertion> insert(std::string_view id, const models::CreateNoteRequest& content) {
        return store->insert_note(NewNote{id, content, hash_token("token"), kStartTime, std::nullopt, std::nullopt});
    }

    ViewOutcome view(std::string_view id) {
        auto outcome = store->view_note(id, kStartTime);
        if (!outcome) throw std::runtime_error(describe(outcome.error()));
        return std::move(*outcome);
    }

    TemporaryDirectory directory;
    std::filesystem::path path = directory.path() / "notes.db";
    std::unique_ptr<NoteStore> store = open_or_die(path);
};

TEST_F(NoteStoreTest, UsesWriteAheadLogging) { EXPECT_EQ(query_text(path, "PRAGMA journal_mode"), "wal"); }

TEST_F(NoteStoreTest, LookupsThatFindNothingNeedNoWriteLock) {
    ASSERT_EQ(insert("guarded", valid_note()), Insertion::Stored);
    RawConnection other(path);
    other.execute("BEGIN IMMEDIATE");  // another writer holds the lock, longer than the busy timeout would wait
    EXPECT_EQ(view("missing"), ViewOutcome(Absence::NotFound));
    EXPECT_EQ(store->delete_note("missing", hash_token("token")), Deletion::NotFound);
    EXPECT_EQ(store->delete_note("guarded", hash_token("guess")), Deletion::WrongToken);
    const auto ready = store->check_ready();
    EXPECT_TRUE(ready.has_value()) << describe(ready.error());
    other.execute("ROLLBACK");
}

// The caller's thread is free while the note waits for its commit; the answer comes with the commit.
TEST_F(NoteStoreTest, AnInsertionAnswersWithItsCommitAndHoldsNoThreadMeanwhile) {
    const models::CreateNoteRequest content = valid_note();
    RawConnection other(path);
    other.execute("BEGIN IMMEDIATE");  // the writer's transaction waits behind this one
    std::promise<Result<Insertion>> answered;
    auto answer = answered.get_future();
    store->insert_note(NewNote{"waiting", content, hash_token("token"), kStartTime, std::nullopt, std::nullopt},
                       [&answered](Result<Insertion> outcome) { answered.set_value(std::move(outcome)); });
    // Well within the busy timeout, so the writer is still waiting for the lock, not failed.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    other.execute("ROLLBACK");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto outcome = answer.get();
    ASSERT_TRUE(outcome.has_value()) << describe(outcome.error());
    EXPECT_EQ(*outcome, Insertion::Stored);
    EXPECT_TRUE(std::holds_alternative<models::NoteResponse>(view("waiting")));
}

TEST_F(NoteStoreTest, CreatesTheDatabaseFilesForItsOwnerOnly) {
    ASSERT_EQ(insert("a", valid_note()), Insertion::Stored);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat status {};
        ASSERT_EQ(::stat((path.string() + suffix).c_str(), &status), 0) << suffix;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
    }
}

// A file deleted or replaced under the service still answers through the open connections, but
// what is written to it is lost when the process ends: not ready, and no write is acknowledged (a view
// counts as one: its claim would be lost too), small note or large.
TEST_F(NoteStoreTest, IsNotReadyAndRefusesWritesOnceItsFileIsDeletedOrReplaced) {
    struct Case {
        const char* what;
        void (*change)(const std::filesystem::path& file);
    };
    const Case cases[] = {
        {"deleted", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
        {"replaced", [](const std::filesystem::path& file) {
             const auto copy = file.string() + ".copy";
             std::filesystem::copy_file(file, copy);
             std::filesystem::rename(copy, file);
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        store.reset();
        std::filesystem::remove_all(directory.path());
        std::filesystem::create_directories(directory.path());
        store = open_or_die(path);
        ASSERT_EQ(insert("small", valid_note()), Insertion::Stored);
        ASSERT_EQ(insert("large", valid_note(std::nullopt, std::nullopt, 2 * view_done_on_store_thread_below)), Insertion::Stored);
        const auto ready = store->check_ready();
        ASSERT_TRUE(ready.has_value()) << describe(ready.error());
        change(path);
        const auto unready = store->check_ready();
        ASSERT_FALSE(unready.has_value());
        EXPECT_EQ(unready.error().message(), "The database file was deleted or replaced after the service opened it");

        const auto error_of = [](const auto& outcome) { return outcome ? std::nullopt : std::optional(outcome.error()); };
        const std::optional<Error> refusals[] = {
            error_of(insert("after", valid_note())),
            error_of(store->view_note("small", kStartTime)),
            error_of(store->view_note("large", kStartTime)),
            error_of(store->insert_contact({"n", "e@x", "s", "m"}, kStartTime, std::nullopt)),
        };
        for (const auto& refusal : refusals) {
            ASSERT_TRUE(refusal.has_value());
            EXPECT_TRUE(refusal->unavailable()) << describe(*refusal);
        }
    }
}

// PostgreSQL-specific behaviour: instances starting together on one database.
TEST(PostgresStoreTest, InstancesStartingTogetherUpgradeTheSchemaOnce) {
    const auto server = fixture_postgres_uri();
    if (server.empty()) GTEST_SKIP() << "no PostgreSQL server: run through ctest, whose postgres fixture starts one";
    PostgresBackend backend(server);
    constexpr int kInstances = 4;
    std::latch start(kInstances);
    std::vector<std::string> failures(kInstances);
    std::vector<std::thread> instances;
    for (int index = 0; index < kInstances; ++index) {
        instances.emplace_back([&, index] {
            start.arrive_and_wait();
            auto store = open_postgres_store(PostgresSettings{.uri = backend.uri(), .connections = 1});
            if (!store) failures[static_cast<std::size_t>(index)] = describe(store.error());
        });
    }
    for (auto& instance : instances) instance.join();
    EXPECT_EQ(failures, Strings(kInstances));
    EXPECT_EQ(backend.column("SELECT version FROM schema_version"), Strings{std::to_string(postgres::current_schema_version)});
}

TEST(PostgresStoreTest, ReportsAnUnreachableServerWithoutItsPassword) {
    auto store = open_postgres_store(
        PostgresSettings{.uri = "postgresql://quillbox:hunter2-secret@127.0.0.1:1/notes?connect_timeout=2", .connections = 1});
    ASSERT_FALSE(store.has_value());
    const auto text = describe(store.error());
    EXPECT_NE(text.find("Cannot connect to the PostgreSQL server"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
}

// Sessions the database ended (a restart, an administrator) while the store's connections sat idle:
// every kind of call, writes that are never sent twice included, gets a fresh connection.
TEST(PostgresStoreTest, ServesEveryCallAfterTheDatabaseEndedItsSessions) {
    const auto server = fixture_postgres_uri();
    if (server.empty()) GTEST_SKIP() << "no PostgreSQL server: run through ctest, whose postgres fixture starts one";
    PostgresBackend backend(server);
    // The URI's own application name wins over the service's default, and names this store's sessions alone.
    const std::string name = "ended_" + backend.uri().substr(backend.uri().rfind('_') + 1);
    constexpr int kConnections = 2;
    auto opened = open_postgres_store(PostgresSettings{.uri = backend.uri() + "&application_name=" + name, .connections = kConnections});
    ASSERT_TRUE(opened.has_value()) << describe(opened.error());
    auto& store = **opened;
    const models::CreateNoteRequest content = valid_note();
    ASSERT_EQ(store.insert_note(NewNote{"kept", content, hash_token("token"), kStartTime, std::nullopt}), Insertion::Stored);

    const std::string sessions = fmt::format("FROM pg_stat_activity WHERE application_name = '{}'", name);
    EXPECT_EQ(backend.column("SELECT count(pg_terminate_backend(pid)) " + sessions), Strings{std::to_string(kConnections)});
    // Ended once they are gone from the list, their farewells sent.
    for (int poll = 0; poll < 100 && backend.column("SELECT count(*) " + sessions) != Strings{"0"}; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(backend.column("SELECT count(*) " + sessions), Strings{"0"});

    // A view first: it counts a view, so it is never sent twice, and must find its connection ended
    // before it is sent.
    const auto viewed = store.view_note("kept", kStartTime);
    ASSERT_TRUE(viewed.has_value()) << describe(viewed.error());
    EXPECT_TRUE(std::holds_alternative<models::NoteResponse>(*viewed));
    const auto status = store.note_status("kept", kStartTime);
    ASSERT_TRUE(status.has_value()) << describe(status.error());
    EXPECT_EQ(store.insert_note(NewNote{"new", content, hash_token("token"), kStartTime, std::nullopt}), Insertion::Stored);
}

TEST(NoteStoreOpenTest, CreatesMissingParentDirectoriesForItsOwnerOnly) {
    TemporaryDirectory directory;
    const auto state = directory.path() / "state";
    auto store = open_or_die(state / "quillbox" / "notes.db");
    for (const auto& created : {state, state / "quillbox"}) {
        struct stat status {};
        ASSERT_EQ(::stat(created.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u) << created;
    }
}

TEST(NoteStoreOpenTest, WaitsForAnotherWriterInsteadOfFailing) {
    TemporaryDirectory directory;
    const auto path = directory.path() / "notes.db";
    open_or_die(path).reset();
    RawConnection other(path);
    other.execute("BEGIN IMMEDIATE");  // another service holds the write lock for a moment as this one starts
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.execute("COMMIT");
    });
    auto store = open_sqlite_store(SqliteSettings{.path = path.string()});
    release.join();
    EXPECT_TRUE(store.has_value()) << describe(store.error());
}

TEST(NoteStoreOpenTest, ReportsAnUnusablePath) {
    TemporaryDirectory directory;
    RawConnection(directory.path() / "foreign.db").execute("CREATE TABLE t (x)");
    {
        std::ofstream text(directory.path() / "text");
        text << "not a database, but long enough to hold a database header's sixteen bytes\n";
    }
    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    const Case cases[] = {
        {directory.path() / "text" / "notes.db", "Failed to create the directory"},
        {directory.path(), "Cannot open"},
        {directory.path() / "text", "file is not a database"},
        {directory.path() / "foreign.db", "The database holds tables of another program"},
    };
    for (const auto& [path, message] : cases) {
        auto store = open_sqlite_store(SqliteSettings{.path = path.string()});
        ASSERT_FALSE(store.has_value()) << path;
        EXPECT_NE(describe(store.error()).find(message), std::string::npos) << describe(store.error());
    }
}

// The schema of the first release, which recorded no version, and a note it stored.
constexpr const char* kFirstReleaseDatabase = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE notes (id TEXT PRIMARY KEY NOT NULL, salt TEXT NOT NULL, nonce TEXT NOT NULL, content_type TEXT NOT NULL,
    created_at INTEGER NOT NULL, expires_at INTEGER, view_count INTEGER NOT NULL, max_views INTEGER,
    deletion_token_hash BLOB);
CREATE TABLE note_contents (id TEXT PRIMARY KEY NOT NULL REFERENCES notes (id) ON DELETE CASCADE,
    encrypted_content TEXT NOT NULL);
CREATE INDEX notes_by_expiry ON notes (expires_at) WHERE expires_at IS NOT NULL;
CREATE TABLE retired_notes (id TEXT PRIMARY KEY NOT NULL, retired_at INTEGER NOT NULL);
CREATE INDEX retired_notes_by_time ON retired_notes (retired_at);
CREATE TABLE reports (id TEXT PRIMARY KEY NOT NULL, reason TEXT NOT NULL, description TEXT, reporter_email TEXT,
    created_at INTEGER NOT NULL);
CREATE TABLE report_notes (report_id TEXT NOT NULL REFERENCES reports (id), position INTEGER NOT NULL,
    note_id TEXT NOT NULL, PRIMARY KEY (report_id, position));
CREATE TABLE contact_messages (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL, subject TEXT NOT NULL,
    message TEXT NOT NULL, created_at INTEGER NOT NULL);
INSERT INTO notes VALUES ('old', 'c2FsdA==', 'bm9uY2U=', 'markdown', 1700000000, NULL, 1, 3, NULL);
INSERT INTO note_contents VALUES ('old', 'Y29udGVudA==');
INSERT INTO retired_notes VALUES ('spent', 1700000000);
INSERT INTO reports VALUES ('r', 'spam', NULL, NULL, 1700000000);
INSERT INTO report_notes VALUES ('r', 0, 'old');
)sql";

TEST(NoteStoreSchemaTest, UpgradesADatabaseOfTheFirstRelease) {
    TemporaryDirectory directory;
    const auto path = directory.path() / "notes.db";
    RawConnection(path).execute(kFirstReleaseDatabase);
    auto store = open_or_die(path);

    auto viewed = store->view_note("old", kStartTime);
    ASSERT_TRUE(viewed.has_value()) << describe(viewed.error());
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(*viewed));
    const auto& note = std::get<models::NoteResponse>(*viewed);
    EXPECT_EQ(note.encrypted_content, "Y29udGVudA==");
    EXPECT_EQ(note.view_count, 2);
    EXPECT_EQ(note.content_type, models::ContentType::Markdown);
    EXPECT_EQ(store->view_note("spent", kStartTime), ViewOutcome(Absence::Gone));
    // The note's three texts, then the report's reason and note ID.
    EXPECT_EQ(store->stored_bytes(), 12 + 8 + 8 + 4 + 3);
    EXPECT_EQ(query_text(path, "SELECT version FROM schema_version"), std::to_string(sqlite::current_schema_version));

    store.reset();
    store = open_or_die(path);  // an upgraded database opens as it is
    EXPECT_EQ(store->stored_bytes(), 12 + 8 + 8 + 4 + 3);
}

}  // namespace
}  // namespace quillbox::server::test
