#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "periodic_purge.hpp"
#include "service_fixture.hpp"

namespace quillbox::server::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A random source that fills each draw with one repeated byte, taken in turn from a script, and fails
// once the script is used up.
class ScriptedRandom {
public:
    explicit ScriptedRandom(std::vector<std::uint8_t> script) : script_(std::move(script)) {}

    crypto::RandomSource source() {
        return [this](std::span<std::uint8_t> out) -> std::expected<void, std::error_code> {
            std::lock_guard lock(mutex_);
            if (next_ == script_.size()) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
            std::ranges::fill(out, script_[next_++]);
            return {};
        };
    }

private:
    std::mutex mutex_;
    std::vector<std::uint8_t> script_;
    std::size_t next_ = 0;
};

class NoteApiTest : public ::testing::Test {
protected:
    NoteApiTest() {
        auto opened = NoteStore::open((directory.path() / "notes.db").string());
        if (!opened) throw std::runtime_error(opened.error().message());
        store.emplace(std::move(*opened));
    }

    NoteApi api_with(crypto::RandomSource random) {
        return NoteApi(*store, [] { return kStartTime; }, std::move(random));
    }

    TemporaryDirectory directory;
    std::optional<NoteStore> store;
};

TEST_F(NoteApiTest, DrawsAnotherIdWhenTheFirstIsTaken) {
    // Token, ID; then token, the same ID again, a fresh ID.
    ScriptedRandom random({0x01, 0x07, 0x02, 0x07, 0x08});
    NoteApi api = api_with(random.source());
    const std::string body = models::write(valid_note());

    const Reply first = api.create_note(body);
    const Reply second = api.create_note(body);
    ASSERT_EQ(first.status, 201) << first.body;
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(models::read<models::CreateNoteResponse>(first.body)->id, "BwcHBwcHBwcHBwcHBwcHBw");
    EXPECT_EQ(models::read<models::CreateNoteResponse>(second.body)->id, "CAgICAgICAgICAgICAgICA");
}

TEST_F(NoteApiTest, AFailingRandomSourceIsAnInternalErrorThatCostsNoView) {
    ScriptedRandom random({0x01, 0x02});  // enough for one create, none for a view
    NoteApi api = api_with(random.source());
    const Reply created = api.create_note(models::write(valid_note(std::nullopt, 1)));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = models::read<models::CreateNoteResponse>(created.body)->id;

    const Reply refused = api.view_note(id);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(models::read<models::ApiError>(refused.body)->code, "INTERNAL_ERROR");
    EXPECT_THAT(refused.fault, HasSubstr("random source"));
    EXPECT_THAT(refused.body, Not(HasSubstr("random")));  // the inside story stays in the log

    const Reply viewed = api_with(crypto::system_random_bytes).view_note(id);
    EXPECT_EQ(viewed.status, 200) << viewed.body;
    EXPECT_EQ(models::read<models::NoteResponse>(viewed.body)->view_count, 1);
}

TEST(PeriodicPurgeTest, RetiresExpiredNotesOnItsOwn) {
    RunningService service;
    const auto created = create(service, valid_note(1));
    service.now += 86'400;
    {
        PeriodicPurge purge(service.api(), std::chrono::milliseconds(10), service.log.sink());
        const auto lines = service.log.wait_for_lines(2);  // the create, then the sweep
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "purge retired 1 expired notes");
    }
    // Retired by the sweep: nothing is left to expire on access.
    EXPECT_EQ(service.store().purge_expired(service.now), 0);
    EXPECT_EQ(error_code(send(service, "GET", "/api/v1/notes/" + created.id), 410), "NOTE_GONE");
}

}  // namespace
}  // namespace quillbox::server::test
