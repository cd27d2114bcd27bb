/*
 * Drives a running service from many client threads at once to check that view limits hold under
 * races. Each thread connects, then meets the others at a latch so their requests go out together.
 * The second test records every create and view in a NoteLedger shared by all threads. Once the
 * threads join, it checks each note's record: no unexpected answer, served view counts exactly 1
 * up to the allowed number, and every other attempt answered with 410.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "../service_fixture.hpp"

namespace quillbox::server::test {
namespace {

TEST(ConcurrencyTest, OneViewNoteIsServedExactlyOnceToConcurrentViewers) {
    RunningService service;
    constexpr int kViewers = 12;
    for (int round = 0; round < 4; ++round) {
        // Each round uses a new one-view note; four rounds give the race more chances.
        const auto created = create(service, valid_note(std::nullopt, 1));
        std::latch start(kViewers);
        std::vector<int> statuses(kViewers, 0);
        std::vector<std::thread> viewers;
        for (int index = 0; index < kViewers; ++index) {
            viewers.emplace_back([&, index] {
                auto client = service.client();
                // Each thread connects first and then waits here, so all twelve requests go out as
                // close together as possible.
                start.arrive_and_wait();
                auto result = client.get("/api/v1/notes/" + created.id);
                // A transport failure records -1, which counts as neither 200 nor 410 and so fails
                // both checks.
                statuses[index] = result ? result->status : -1;
            });
        }
        for (auto& viewer : viewers) viewer.join();
        EXPECT_EQ(std::ranges::count(statuses, 200), 1) << "round " << round;
        EXPECT_EQ(std::ranges::count(statuses, 410), kViewers - 1) << "round " << round;
    }
}

// A note as the load test tracks it: what was stored, how often a view was tried, and what came back.
struct TrackedNote {
    std::string id;
    std::optional<std::int32_t> limit;
    std::string encrypted_content;
    int attempts = 0;
    std::vector<std::int32_t> served_counts;
    int gone = 0;
    std::vector<std::string> unexpected;
};

// Shared by all client threads; one mutex guards every note's record.
class NoteLedger {
public:
    void publish(TrackedNote note) {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(note));
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return notes_.size();
    }
    std::string id_at(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return notes_[index].id;
    }

    // Views note `index` once through `client` and records the outcome.
    void view(TestClient& client, std::size_t index) {
        // The ID is copied out under the lock and the request is sent without it, so one slow
        // request does not hold up the other threads.
        const std::string id = id_at(index);
        auto result = client.get("/api/v1/notes/" + id);
        std::lock_guard lock(mutex_);
        TrackedNote& note = notes_[index];
        ++note.attempts;
        if (!result) {
            note.unexpected.push_back("transport: " + result.error());
        } else if (result->status == 410) {
            ++note.gone;
        } else if (result->status != 200) {
            note.unexpected.push_back(std::to_string(result->status) + " " + result->body);
        } else if (auto served = models::read<models::NoteResponse>(result->body);
                   !served || served->encrypted_content != note.encrypted_content) {
            note.unexpected.push_back("wrong or unreadable note: " + result->body.substr(0, 200));
        } else {
            note.served_counts.push_back(served->view_count);
        }
    }

    // Returns a copy, taken after every thread has joined.
    std::deque<TrackedNote> notes() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }

private:
    mutable std::mutex mutex_;
    // A deque: published notes stay where they are while more are added.
    std::deque<TrackedNote> notes_;
};

TEST(ConcurrencyTest, ConcurrentCreatesAndViewsLoseNothingAndHonourEveryLimit) {
    RunningService service;
    constexpr int kClients = 6;
    constexpr int kNotesPerClient = 20;
    const std::optional<std::int32_t> limits[] = {std::nullopt, 1, 3, 5};
    NoteLedger ledger;
    std::atomic<int> failed_creates = 0;

    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int client_index = 0; client_index < kClients; ++client_index) {
        clients.emplace_back([&, client_index] {
            auto client = service.client();
            std::mt19937 random(static_cast<unsigned>(client_index));
            start.arrive_and_wait();
            // Creates interleaved with views of whatever any client has published so far.
            for (int index = 0; index < kNotesPerClient; ++index) {
                // Limits cycle through unlimited, 1, 3 and 5. The third argument differs for each
                // of the 120 notes, running from 16 to 135.
                auto note = valid_note(std::nullopt, limits[index % 4],
                                       16 + static_cast<std::size_t>(client_index * kNotesPerClient + index));
                auto result = client.post("/api/v1/notes", models::write(note));
                std::optional<models::CreateNoteResponse> created;
                if (result && result->status == 201) {
                    if (auto read = models::read<models::CreateNoteResponse>(result->body)) created = *read;
                }
                if (!created) {
                    ++failed_creates;
                    continue;
                }
                // Published before the view, so the ledger holds at least one note and the random
                // range 0 to size − 1 is never empty.
                ledger.publish(TrackedNote{created->id, note.max_views, note.encrypted_content, 0, {}, 0, {}});
                ledger.view(client, std::uniform_int_distribution<std::size_t>(0, ledger.size() - 1)(random));
            }
        });
    }
    for (auto& client : clients) client.join();
    // ASSERT, so the checks below never run against a ledger that is missing notes.
    ASSERT_EQ(failed_creates, 0);
    ASSERT_EQ(ledger.size(), static_cast<std::size_t>(kClients * kNotesPerClient));

    // Then every client views every note once, all at the same time.
    std::latch second_start(kClients);
    clients.clear();
    for (int client_index = 0; client_index < kClients; ++client_index) {
        clients.emplace_back([&, client_index] {
            auto client = service.client();
            second_start.arrive_and_wait();
            const std::size_t count = ledger.size();
            // Shifting the start by 7 per client puts the six clients on different notes at each
            // step, while each client still views every index once.
            for (std::size_t step = 0; step < count; ++step) ledger.view(client, (step + client_index * 7) % count);
        });
    }
    for (auto& client : clients) client.join();

    for (const TrackedNote& note : ledger.notes()) {
        EXPECT_TRUE(note.unexpected.empty()) << note.id << ": " << note.unexpected.front();
        // Example: limit 3 after 5 attempts gives allowed 3, so the served counts must sort to 1,
        // 2, 3 and two attempts must have got 410. An unlimited note must serve every attempt.
        const int allowed = note.limit ? std::min(*note.limit, note.attempts) : note.attempts;
        std::vector<std::int32_t> counts = note.served_counts;
        std::ranges::sort(counts);
        std::vector<std::int32_t> expected(static_cast<std::size_t>(allowed));
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(counts, expected) << note.id << " limit " << note.limit.value_or(-1);
        EXPECT_EQ(note.gone, note.attempts - allowed) << note.id;
    }
}

}  // namespace
}  // namespace quillbox::server::test
