/*
 * Tests the note API in process against a SQLite store in a temporary directory, with the clock
 * fixed and random bytes coming either from the system or from a script. A scripted source makes
 * ID collisions and random-source failures happen on purpose. Other tests push reports, contact
 * forms and stored bytes to their caps, and corrupt stored text behind the store's back. Several
 * NoteApi objects may share the fixture's one store, so what one writes the next one sees. The
 * last test runs the full service over HTTP to check the answer for a taken-down note.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "request_checks.hpp"
#include "../service_fixture.hpp"

namespace quillbox::server::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A random source that fills each draw with one repeated byte, taken in turn from a script, and fails
// once the script is used up.
class ScriptedRandom {
public:
    explicit ScriptedRandom(std::vector<std::uint8_t> script) : script_(std::move(script)) {}

    // The returned function captures this, so the ScriptedRandom must outlive every NoteApi
    // holding it. The lock keeps each draw on its own script entry when calls come from several
    // threads.
    crypto::RandomSource source() {
        return [this](std::span<std::uint8_t> out) -> std::expected<void, std::error_code> {
            std::lock_guard lock(mutex_);
            // Once every entry has been drawn, each later draw fails with
            // resource_unavailable_try_again and leaves out untouched.
            if (next_ == script_.size()) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
            std::ranges::fill(out, script_[next_++]);
            return {};
        };
    }

private:
    std::mutex mutex_;
    std::vector<std::uint8_t> script_;
    // Index of the next script entry; it equals script_.size() once the script is used up.
    std::size_t next_ = 0;
};

class NoteApiTest : public ::testing::Test {
protected:
    // Opening the store throws on failure, so a test body never runs without a store.
    NoteApiTest() {
        auto opened = open_sqlite_store(SqliteSettings{.path = path.string()});
        if (!opened) throw std::runtime_error(opened.error().message());
        store = std::move(*opened);
    }

    NoteApi api_with(crypto::RandomSource random, ApiLimits limits = {}) {
        // Every API built here shares the fixture's store, so data written through one is seen,
        // and counted against quotas, by the others. Its clock always reads kStartTime.
        return NoteApi(*store, [] { return kStartTime; }, std::move(random), limits);
    }

    // Declared before path and store, so it is made first and removed last, after the store has
    // been destroyed.
    TemporaryDirectory directory;
    std::filesystem::path path = directory.path() / "notes.db";
    std::unique_ptr<NoteStore> store;
};

TEST_F(NoteApiTest, DrawsAnotherIdWhenTheFirstIsTaken) {
    // Token, ID; then token, the same ID again, a fresh ID.
    ScriptedRandom random({0x01, 0x07, 0x02, 0x07, 0x08});
    NoteApi api = api_with(random.source());
    const std::string body = models::write(valid_note());

    // Both creates send the same body; only the scripted ID draws differ.
    const Reply first = api.create_note(body);
    const Reply second = api.create_note(body);
    ASSERT_EQ(first.status, 201) << first.body;
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(models::read<models::CreateNoteResponse>(first.body)->id, "BwcHBwcHBwcHBwcHBwcHBw");
    // The second create's first ID draw repeats the first note's ID, so its reply carries the ID
    // from the draw after it.
    EXPECT_EQ(models::read<models::CreateNoteResponse>(second.body)->id, "CAgICAgICAgICAgICAgICA");
}

TEST_F(NoteApiTest, AFailingRandomSourceIsAnInternalErrorThatCostsNoView) {
    ScriptedRandom random({0x01, 0x02});  // enough for one create, none for a view
    NoteApi api = api_with(random.source());
    // A one-view note: the later 200 with view_count 1 shows that the failed view did not spend
    // its only view.
    const Reply created = api.create_note(models::write(valid_note(std::nullopt, 1)));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = models::read<models::CreateNoteResponse>(created.body)->id;

    const Reply refused = api.view_note(id);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(models::read<models::ApiError>(refused.body)->code, "INTERNAL_ERROR");
    EXPECT_THAT(refused.fault, HasSubstr("random source"));
    EXPECT_THAT(refused.body, Not(HasSubstr("random")));  // the inside story stays in the log

    // A fresh API over the same store uses the system source, since the scripted one is used up.
    const Reply viewed = api_with(crypto::system_random_bytes).view_note(id);
    EXPECT_EQ(viewed.status, 200) << viewed.body;
    EXPECT_EQ(models::read<models::NoteResponse>(viewed.body)->view_count, 1);
}

// The code of an ApiError answer, after checking its status.
std::string refusal_code(const Reply& reply, int status) {
    // EXPECT rather than ASSERT, so a wrong status is reported and the code is still returned. A
    // body that is not an ApiError yields a marked string that no expected code matches.
    EXPECT_EQ(reply.status, status) << reply.body;
    auto error = models::read<models::ApiError>(reply.body);
    if (!error) return "not an ApiError: " + reply.body;
    return error->code;
}

// Builds a report of note_ids IDs of id_bytes each and a reason of reason_bytes. A length of 0
// leaves the description or email absent.
models::AbuseReportRequest report_of(std::size_t note_ids, std::size_t id_bytes = 22, std::size_t reason_bytes = 4,
                                     std::size_t description_bytes = 0, std::size_t email_bytes = 0) {
    const auto optional_text = [](std::size_t bytes) {
        return bytes == 0 ? std::nullopt : std::optional<std::string>(std::string(bytes, 'd'));
    };
    return {std::vector<std::string>(note_ids, std::string(id_bytes, 'i')), std::string(reason_bytes, 'r'),
            optional_text(description_bytes), optional_text(email_bytes)};
}

TEST_F(NoteApiTest, CapsWhatOneReportMayCarry) {
    struct Case {
        models::AbuseReportRequest report;
        int status;
        std::string code;
    };
    // A case at each cap is accepted, and one byte or one ID past it is refused. A million
    // one-byte IDs are refused for their count even though each ID is short.
    const Case cases[] = {
        {report_of(max_report_note_ids), 201, ""},
        {report_of(max_report_note_ids + 1), 400, "TOO_MANY_NOTE_IDS"},
        {report_of(1'000'000, 1), 400, "TOO_MANY_NOTE_IDS"},
        {report_of(1, max_note_id_bytes), 201, ""},
        {report_of(1, max_note_id_bytes + 1), 400, "FIELD_TOO_LONG"},
        {report_of(1, 22, max_reason_bytes, max_description_bytes, max_email_bytes), 201, ""},
        {report_of(1, 22, max_reason_bytes + 1), 400, "FIELD_TOO_LONG"},
        {report_of(1, 22, 4, max_description_bytes + 1), 400, "FIELD_TOO_LONG"},
        {report_of(1, 22, 4, 0, max_email_bytes + 1), 400, "FIELD_TOO_LONG"},
    };
    NoteApi api = api_with(crypto::system_random_bytes);
    for (const auto& [report, status, code] : cases) {
        const Reply reply = api.report_abuse(models::write(report));
        if (status == 201) {
            EXPECT_EQ(reply.status, 201) << reply.body;
        } else {
            EXPECT_EQ(refusal_code(reply, status), code);
        }
    }
    const Reply too_long = api.report_abuse(models::write(report_of(1, 22, 4, max_description_bytes + 1)));
    // The message names the description cap as a literal number.
    EXPECT_EQ(models::read<models::ApiError>(too_long.body)->error, "description must be at most 10000 bytes");
}

TEST_F(NoteApiTest, CapsEveryTextOfTheContactForm) {
    const models::ContactRequest fitting{std::string(max_name_bytes, 'n'), std::string(max_email_bytes, 'e'),
                                         std::string(max_subject_bytes, 's'), std::string(max_message_bytes, 'm')};
    NoteApi api = api_with(crypto::system_random_bytes);
    EXPECT_EQ(api.contact(models::write(fitting)).status, 200);
    // Pointers to the four text members, so one loop lengthens each in turn.
    const std::pair<std::string models::ContactRequest::*, std::string_view> members[] = {
        {&models::ContactRequest::name, "name"},
        {&models::ContactRequest::email, "email"},
        {&models::ContactRequest::subject, "subject"},
        {&models::ContactRequest::message, "message"},
    };
    for (const auto& [member, name] : members) {
        // A fresh copy each time, so only one member is over its cap.
        models::ContactRequest request = fitting;
        (request.*member).push_back('x');
        const Reply reply = api.contact(models::write(request));
        EXPECT_EQ(refusal_code(reply, 400), "FIELD_TOO_LONG") << name;
        EXPECT_THAT(reply.body, HasSubstr(std::string(name) + " must be at most")) << name;
    }
}

TEST_F(NoteApiTest, RefusesWritesBeyondTheStorageQuota) {
    const std::string note = models::write(valid_note());  // stores 56 + 24 + 32 bytes
    const std::string report = models::write(report_of(1));
    const std::string contact = models::write(models::ContactRequest{"n", "e", "s", "m"});  // stores 4
    // Two notes are stored without a quota: 2 × 112 = 224 bytes.
    NoteApi unlimited = api_with(crypto::system_random_bytes);
    const Reply first = unlimited.create_note(note);
    ASSERT_EQ(first.status, 201);
    const auto kept = models::read<models::CreateNoteResponse>(first.body);
    ASSERT_EQ(unlimited.create_note(note).status, 201);

    // Full: no write fits, but reading and deleting go on, and a deletion makes room again.
    NoteApi full = api_with(crypto::system_random_bytes, ApiLimits{.max_storage_bytes = 2 * 112});
    // With a quota of exactly 224, every write is refused, whatever its size.
    EXPECT_EQ(refusal_code(full.create_note(note), 507), "INSUFFICIENT_STORAGE");
    EXPECT_EQ(refusal_code(full.report_abuse(report), 507), "INSUFFICIENT_STORAGE");
    EXPECT_EQ(refusal_code(full.contact(contact), 507), "INSUFFICIENT_STORAGE");
    // Said on the answer as the quota's refusal, which the service counts.
    EXPECT_EQ(full.contact(contact).refused, Refused::storage_full);
    EXPECT_EQ(full.view_note(kept->id).status, 200);
    // Deleting the kept note frees its 112 bytes, leaving 112 stored, so the 4-byte contact then
    // fits.
    EXPECT_EQ(full.delete_note(kept->id, models::write(models::DeleteNoteRequest{*kept->deletion_token})).status, 204);
    EXPECT_EQ(full.contact(contact).status, 200);

    // A write is measured by its whole body: one that just fits is stored, the next is not.
    const auto stored = static_cast<std::int64_t>(112 + 4);
    NoteApi exact = api_with(crypto::system_random_bytes,
                             ApiLimits{.max_storage_bytes = stored + static_cast<std::int64_t>(note.size())});
    // 116 stored plus this body's size equals the quota, so it is accepted. The next create finds
    // 112 more bytes stored and no longer fits.
    EXPECT_EQ(exact.create_note(note).status, 201);
    EXPECT_EQ(refusal_code(exact.create_note(note), 507), "INSUFFICIENT_STORAGE");
}

TEST_F(NoteApiTest, AStoredTextThatIsNotUtf8IsAFaultNotAnAnswer) {
    NoteApi api = api_with(crypto::system_random_bytes);
    const Reply created = api.create_note(models::write(valid_note()));
    ASSERT_EQ(created.status, 201);
    const std::string id = models::read<models::CreateNoteResponse>(created.body)->id;
    {
        // Opened straight through SQLite, beside the store's own connection, to write bytes the
        // API would never accept.
        sqlite3* connection = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &connection), SQLITE_OK);
        // Bytes a damaged disk could leave: a lone continuation byte after a long ASCII run.
        const std::string damage =
            "UPDATE note_contents SET encrypted_content = CAST(encrypted_content || X'80' AS TEXT); "
            "UPDATE notes SET salt = CAST(X'C328' AS TEXT);";
        EXPECT_EQ(sqlite3_exec(connection, damage.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(connection);
    }
    // The view must fail as an internal error, with the cause only in fault, rather than send the
    // damaged text.
    const Reply reply = api.view_note(id);
    EXPECT_EQ(refusal_code(reply, 500), "INTERNAL_ERROR");
    EXPECT_THAT(reply.fault, HasSubstr("not valid UTF-8"));
}

// A taken-down note answers 410 with its own code and words, on a view and on its status; an
// expired one keeps the old answer.
TEST(TakedownTest, TheNextViewAnswersThatTheNoteWasRemoved) {
    // Runs the whole service over HTTP, unlike the NoteApi fixture above.
    RunningService service;
    const auto created = create(service, valid_note(std::nullopt, 1));
    const auto spent = create(service, valid_note(std::nullopt, 1));
    // Viewing the one-view note once makes it gone before the takedown.
    ASSERT_EQ(send(service, "GET", "/api/v1/notes/" + spent.id).status, 200);
    // Taken down directly in the store at the service's current time.
    ASSERT_EQ(service.store().take_down_note(created.id, service.now, "ann"), Takedown::TakenDown);

    for (const auto& path : {"/api/v1/notes/" + created.id, "/api/v1/notes/" + created.id + "/status"}) {
        const Answer answer = send(service, "GET", path);
        EXPECT_EQ(error_code(answer, 410), "NOTE_REMOVED") << path;
        EXPECT_EQ(models::read<models::ApiError>(answer.body)->error, "Note was removed by the service's moderators");
    }
    EXPECT_EQ(error_code(send(service, "GET", "/api/v1/notes/" + spent.id), 410), "NOTE_GONE");
}

}  // namespace
}  // namespace quillbox::server::test
