#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "note_store.hpp"
#include "service_fixture.hpp"

namespace quillbox::server::test {
namespace {

NoteStore open_or_die(const std::filesystem::path& path) {
    auto store = NoteStore::open(path.string());
    if (!store) throw std::runtime_error(store.error().message());
    return std::move(*store);
}

// Runs one query that yields one text through a separate connection, as a second process would see the file.
std::string query_text(const std::filesystem::path& path, const char* sql) {
    sqlite3* connection = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        const auto* value = sqlite3_column_text(statement, 0);
        text = value ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    sqlite3_close(connection);
    return text;
}

class NoteStoreTest : public ::testing::Test {
protected:
    Result<Insertion> insert(std::string_view id, const models::CreateNoteRequest& content,
                             std::optional<std::int64_t> expires_at = std::nullopt,
                             std::optional<TokenHash> token_hash = hash_token("token")) {
        return store.insert_note(NewNote{id, content, token_hash, kStartTime, expires_at});
    }

    ViewOutcome view(std::string_view id, std::int64_t now = kStartTime) {
        auto outcome = store.view_note(id, now);
        if (!outcome) throw std::runtime_error(outcome.error().message());
        return std::move(*outcome);
    }

    TemporaryDirectory directory;
    std::filesystem::path path = directory.path() / "notes.db";
    NoteStore store = open_or_die(path);
};

TEST_F(NoteStoreTest, KeepsNotesAndViewCountsAcrossReopening) {
    const auto content = valid_note(std::nullopt, 5);
    ASSERT_EQ(insert("kept", content), Insertion::Stored);
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("kept")));
    store = open_or_die(path);

    const auto outcome = view("kept");
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(outcome));
    const auto& note = std::get<models::NoteResponse>(outcome);
    EXPECT_EQ(note.view_count, 2);
    EXPECT_EQ(note.encrypted_content, content.encrypted_content);
    EXPECT_EQ(note.salt, content.salt);
    EXPECT_EQ(note.nonce, content.nonce);
    EXPECT_EQ(note.content_type, models::ContentType::Plaintext);
    EXPECT_EQ(note.max_views, 5);
}

TEST_F(NoteStoreTest, UsesWriteAheadLogging) { EXPECT_EQ(query_text(path, "PRAGMA journal_mode"), "wal"); }

TEST_F(NoteStoreTest, RefusesAnIdThatIsStoredOrRetired) {
    const auto content = valid_note(std::nullopt, 1);
    ASSERT_EQ(insert("taken", content), Insertion::Stored);
    EXPECT_EQ(insert("taken", content), Insertion::IdTaken);
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("taken")));  // its only view retires it
    EXPECT_EQ(view("taken"), ViewOutcome(Absence::Gone));
    EXPECT_EQ(insert("taken", content), Insertion::IdTaken);
}

TEST_F(NoteStoreTest, LastAllowedViewRemovesTheContent) {
    ASSERT_EQ(insert("once", valid_note(std::nullopt, 1)), Insertion::Stored);
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(view("once")));
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM notes"), "0");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM note_contents"), "0");
    EXPECT_EQ(query_text(path, "SELECT id FROM retired_notes"), "once");
}

TEST_F(NoteStoreTest, PurgeRetiresExpiredNotesAndLaterForgetsThem) {
    ASSERT_EQ(insert("soon", valid_note(), kStartTime + 10), Insertion::Stored);
    ASSERT_EQ(insert("later", valid_note(), kStartTime + 100), Insertion::Stored);
    ASSERT_EQ(insert("never", valid_note()), Insertion::Stored);

    EXPECT_EQ(store.purge_expired(kStartTime + 9), 0);
    EXPECT_EQ(store.purge_expired(kStartTime + 10), 1);
    EXPECT_EQ(query_text(path, "SELECT group_concat(id) FROM (SELECT id FROM notes ORDER BY id)"), "later,never");
    EXPECT_EQ(query_text(path, "SELECT group_concat(id) FROM (SELECT id FROM note_contents ORDER BY id)"), "later,never");
    EXPECT_EQ(view("soon", kStartTime + 10), ViewOutcome(Absence::Gone));
    EXPECT_TRUE(std::holds_alternative<models::NoteResponse>(view("later", kStartTime + 10)));

    // A retired ID answers "gone" for the retention period, then "not found".
    EXPECT_EQ(store.purge_expired(kStartTime + 10 + retired_id_retention_seconds - 1), 1);
    EXPECT_EQ(view("soon", kStartTime + 10 + retired_id_retention_seconds - 1), ViewOutcome(Absence::Gone));
    EXPECT_EQ(store.purge_expired(kStartTime + 10 + retired_id_retention_seconds), 0);
    EXPECT_EQ(view("soon", kStartTime + 10 + retired_id_retention_seconds), ViewOutcome(Absence::NotFound));
    EXPECT_EQ(view("later", kStartTime + 10 + retired_id_retention_seconds), ViewOutcome(Absence::Gone));
    EXPECT_TRUE(std::holds_alternative<models::NoteResponse>(view("never", kStartTime + 10 + retired_id_retention_seconds)));
}

TEST_F(NoteStoreTest, DeletesOnlyWithTheMatchingTokenHash) {
    ASSERT_EQ(insert("guarded", valid_note()), Insertion::Stored);
    ASSERT_EQ(insert("tokenless", valid_note(), std::nullopt, std::nullopt), Insertion::Stored);

    EXPECT_EQ(store.delete_note("guarded", hash_token("Token")), Deletion::WrongToken);
    EXPECT_EQ(store.delete_note("guarded", hash_token("")), Deletion::WrongToken);
    EXPECT_EQ(store.delete_note("tokenless", hash_token("")), Deletion::WrongToken);
    EXPECT_EQ(store.delete_note("missing", hash_token("token")), Deletion::NotFound);
    EXPECT_EQ(store.delete_note("guarded", hash_token("token")), Deletion::Deleted);
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM note_contents WHERE id = 'guarded'"), "0");
    EXPECT_EQ(store.delete_note("guarded", hash_token("token")), Deletion::NotFound);
    // A deleted note is not retired: it is simply not there.
    EXPECT_EQ(view("guarded"), ViewOutcome(Absence::NotFound));

    const auto tokenless = view("tokenless");
    ASSERT_TRUE(std::holds_alternative<models::NoteResponse>(tokenless));
    EXPECT_FALSE(std::get<models::NoteResponse>(tokenless).deletable);
}

TEST_F(NoteStoreTest, StoresReportsWithTheirNotesInOrder) {
    const models::AbuseReportRequest report{{"b", "a", "b"}, "spam", std::nullopt, "x@example.org"};
    ASSERT_EQ(store.insert_report("r1", report, kStartTime), Insertion::Stored);
    EXPECT_EQ(store.insert_report("r1", report, kStartTime), Insertion::IdTaken);
    EXPECT_EQ(query_text(path, "SELECT group_concat(note_id, ',') FROM (SELECT note_id FROM report_notes ORDER BY position)"),
              "b,a,b");
    EXPECT_EQ(query_text(path, "SELECT reason || '|' || ifnull(description, 'null') || '|' || reporter_email FROM reports"),
              "spam|null|x@example.org");
}

TEST(NoteStoreOpenTest, ReportsAnUnusablePath) {
    TemporaryDirectory directory;
    auto store = NoteStore::open((directory.path() / "missing" / "notes.db").string());
    ASSERT_FALSE(store.has_value());
    EXPECT_FALSE(store.error().message().empty());
}

}  // namespace
}  // namespace quillbox::server::test
