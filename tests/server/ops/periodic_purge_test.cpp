#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "../service_fixture.hpp"
#include "periodic_purge.hpp"

namespace quillbox::server::test {
namespace {

using ::testing::EndsWith;

TEST(PeriodicPurgeTest, RetiresExpiredNotesOnItsOwn) {
    RunningService service;
    const auto created = create(service, valid_note(1));
    service.now += 86'400;
    const auto started = std::chrono::system_clock::now();
    std::atomic<std::chrono::system_clock::time_point> purged_at{};
    {
        PeriodicPurge purge(service.api(), std::chrono::milliseconds(10), service.log.sink(), default_report_retention_days, {},
                            [&](std::chrono::system_clock::time_point at) { purged_at = at; });
        const auto lines = service.log.wait_for_lines(2);  // the create, then the sweep
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[1], EndsWith(" info purge retired 1 expired notes"));
    }
    // The sweep that succeeded is told, for the metrics.
    EXPECT_GE(purged_at.load(), started);
    EXPECT_LE(purged_at.load(), std::chrono::system_clock::now());
    // Retired by the sweep: nothing is left to expire on access.
    EXPECT_EQ(service.store().purge_expired(service.now), 0);
    EXPECT_EQ(error_code(send(service, "GET", "/api/v1/notes/" + created.id), 410), "NOTE_GONE");
}

TEST(PeriodicPurgeTest, ForgetsReportsAndContactMessagesPastTheirRetention) {
    RunningService service;
    const std::string report = R"({"note_ids":["n"],"reason":"spam","description":"password: pw","reporter_email":null})";
    const std::string contact = R"({"name":"n","email":"e@x","subject":"s","message":"m"})";
    ASSERT_EQ(send(service, "POST", "/api/v1/reports", report).status, 201);
    ASSERT_EQ(send(service, "POST", "/api/v1/contact", contact).status, 200);
    service.now += 2 * 86'400;
    ASSERT_EQ(send(service, "POST", "/api/v1/reports", report).status, 201);
    ASSERT_EQ(send(service, "POST", "/api/v1/contact", contact).status, 200);
    {
        PeriodicPurge purge(service.api(), std::chrono::milliseconds(10), service.log.sink(), 2);
        const auto lines = service.log.wait_for_lines(5);  // four requests, then the sweep
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_THAT(lines[4], EndsWith(" info purge forgot 2 reports and contact messages past their retention"));
    }
    EXPECT_EQ(service.store().open_reports(10).value().size(), 1u);
    EXPECT_EQ(service.store().contact_messages(10).value().size(), 1u);
}

}  // namespace
}  // namespace quillbox::server::test
