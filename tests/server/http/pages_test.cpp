/*
 * Checks two read paths: the note status call on NoteApi, and page_answer for the static pages and
 * assets. The status tests run against a RunningService whose clock they move by assigning now.
 * Status must report remaining views, expiry and salt without using up a view. For a note that is
 * gone or missing, it must give the same status and refusal a view would. Page answers are built
 * from the asset web::find_asset returns for a path plus the If-None-Match and Accept-Encoding
 * values. They must carry fixed policy headers, revalidate through their ETag, and have a separate
 * representation and validator for each encoding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../service_fixture.hpp"
#include "web_pages.hpp"

namespace quillbox::server::test {
namespace {

using ::testing::Contains;
using ::testing::Pair;

// Creates the note through the API and returns its id. Any status other than 201 throws with the
// reply body, so a failed setup stops the test with the server's own message instead of a later
// confusing mismatch.
std::string created_id(NoteApi& api, const models::CreateNoteRequest& note) {
    const Reply created = api.create_note(models::write(note));
    if (created.status != 201) throw std::runtime_error(created.body);
    return models::read<models::CreateNoteResponse>(created.body)->id;
}

// valid_note(1, 3) is a note that lives one day and allows three views, so the expected expiry is
// kStartTime + 86'400 and the starting count is 3.
TEST(NoteStatusTest, TellsViewsLeftAndExpiryWithoutCountingAView) {
    RunningService service;
    NoteApi& api = service.api();
    const std::string limited = created_id(api, valid_note(1, 3));
    const std::string unlimited = created_id(api, valid_note());

    // Three status calls in a row must all still report 3 remaining views; if asking counted as a
    // view, the second call would report 2.
    for (int asked = 0; asked < 3; ++asked) {
        const Reply status = api.note_status(limited);
        EXPECT_EQ(status.status, 200);
        EXPECT_EQ(status.body, fmt::format(R"({{"remaining_views":3,"expires_at":{},"salt":"{}"}})", kStartTime + 86'400, valid_note().salt));
    }
    // A real view is the only thing that lowers the count, here from 3 to 2, while the expiry and
    // salt stay the same.
    ASSERT_EQ(api.view_note(limited).status, 200);
    EXPECT_EQ(api.note_status(limited).body, fmt::format(R"({{"remaining_views":2,"expires_at":{},"salt":"{}"}})", kStartTime + 86'400, valid_note().salt));
    // A note made without limits reports both remaining_views and expires_at as JSON null, not
    // zero.
    EXPECT_EQ(api.note_status(unlimited).body,
              fmt::format(R"({{"remaining_views":null,"expires_at":null,"salt":"{}"}})", valid_note().salt));
}

TEST(NoteStatusTest, GoneAndMissingNotesAnswerAsAViewWould) {
    RunningService service;
    NoteApi& api = service.api();
    // The three notes cover the two ways a note goes away (one allowed view, one-day life) and one
    // that never does.
    const std::string one_view = created_id(api, valid_note(std::nullopt, 1));
    const std::string expiring = created_id(api, valid_note(1));
    const std::string kept = created_id(api, valid_note());
    ASSERT_EQ(api.view_note(one_view).status, 200);
    // Moving the clock to exactly one day after creation is enough to expire the one-day note,
    // because expiry takes effect at the expiry instant itself.
    service.now = kStartTime + 86'400;

    const struct {
        const char* name;
        std::string id;
        int status;
    } cases[] = {
        {"views used up", one_view, 410},
        {"expired", expiring, 410},
        {"never existed", "no-such-note", 404},
        {"still there", kept, 200},
    };
    // Each case is asked first through status, then through a view, so the test also shows that
    // the status call left nothing behind that would change the view's answer.
    for (const auto& given : cases) {
        const Reply status = api.note_status(given.id);
        EXPECT_EQ(status.status, given.status) << given.name << ": " << status.body;
        // The missing note is what counts against the address's miss limit, and only that.
        const Refused missing = given.status == 200 ? Refused::nothing : Refused::note_missing;
        EXPECT_EQ(status.refused, missing) << given.name;
        // Asking never changes what a view then finds.
        const Reply view = api.view_note(given.id);
        EXPECT_EQ(view.status, given.status) << given.name;
        EXPECT_EQ(view.refused, missing) << given.name;
    }
}

// The answer for the page or asset at `path`, if one lives there.
std::optional<PageAnswer> page_at(std::string_view path, std::string_view if_none_match, std::string_view accept_encoding) {
    // std::optional::transform maps a found asset to its answer and passes an empty optional
    // through, so a path with no asset, such as an API route, yields nullopt.
    return web::find_asset(path).transform([&](const web::Asset& asset) { return page_answer(asset, if_none_match, accept_encoding); });
}

TEST(PageAnswerTest, PagesCarryThePolicyAndRevalidateByTheirValidator) {
    const auto page = page_at("/view/abc", "", "");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_THAT(page->headers, Contains(Pair("Referrer-Policy", "no-referrer")));
    EXPECT_THAT(page->headers, Contains(Pair("Cache-Control", "no-cache, no-store")));
    EXPECT_THAT(page->headers, Contains(Pair("Content-Type", "text/html; charset=utf-8")));
    // Takes the value of the ETag header from the first, unconditional answer, to build the
    // If-None-Match variants below.
    const auto etag = std::ranges::find(page->headers, std::string_view("ETag"), &std::pair<std::string_view, std::string_view>::first)->second;
    // The weak form and a list that names another tag first, with trailing space, must still count
    // as matches.
    const std::string weak = "W/" + std::string(etag);
    const std::string listed = "\"other\", " + std::string(etag) + " ";

    const struct {
        std::string if_none_match;
        int status;
    } cases[] = {
        {std::string(etag), 304}, {weak, 304}, {listed, 304}, {"*", 304}, {"\"other\"", 200}, {"", 200},
    };
    for (const auto& given : cases) {
        const auto answer = page_at("/view/abc", given.if_none_match, "");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, given.status) << given.if_none_match;
        // A 304 carries no body and a 200 always does, so body emptiness must follow the status
        // exactly.
        EXPECT_EQ(answer->body.empty(), given.status == 304) << given.if_none_match;
        EXPECT_THAT(answer->headers, Contains(Pair("X-Content-Type-Options", "nosniff")));
    }
    EXPECT_FALSE(page_at("/api/v1/notes", "", "").has_value());
}

// Returns the first header with that name, or an empty view when there is none, so a missing
// header compares equal to "".
std::string_view header(const PageAnswer& answer, std::string_view name) {
    const auto found = std::ranges::find(answer.headers, name, &std::pair<std::string_view, std::string_view>::first);
    return found == answer.headers.end() ? std::string_view() : found->second;
}

// Each encoding is its own representation: its own bytes, coding and validator, and a validator of
// one encoding never makes a 304 for another.
TEST(PageAnswerTest, CompressedAsAcceptedWithAValidatorPerEncoding) {
    const struct {
        std::string_view accept_encoding;
        std::string_view content_encoding;
    } cases[] = {{"", ""}, {"gzip", "gzip"}, {"gzip, br", "br"}, {"br;q=0, gzip", "gzip"}, {"*;q=0", ""}};
    // Holds each distinct ETag in first-seen order: identity from the first case, then gzip, then
    // br, so exactly three are expected.
    std::vector<std::string> etags;
    for (const auto& given : cases) {
        const auto answer = page_at("/", "", given.accept_encoding);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(header(*answer, "Content-Encoding"), given.content_encoding) << given.accept_encoding;
        EXPECT_EQ(header(*answer, "Vary"), "Accept-Encoding") << given.accept_encoding;
        EXPECT_EQ(header(*answer, "X-Robots-Tag"), "noindex");
        EXPECT_EQ(header(*answer, "Content-Type"), "text/html; charset=utf-8");
        const std::string etag(header(*answer, "ETag"));
        // Sending back the validator just received, with the same Accept-Encoding, must give 304
        // with the same ETag and Vary.
        const auto again = page_at("/", etag, given.accept_encoding);
        EXPECT_EQ(again->status, 304) << given.accept_encoding;
        EXPECT_EQ(header(*again, "Vary"), "Accept-Encoding");
        EXPECT_EQ(header(*again, "ETag"), etag);
        if (std::ranges::find(etags, etag) == etags.end()) etags.push_back(etag);
    }
    ASSERT_EQ(etags.size(), 3u);
    // etags[0] is the identity validator and etags[2] the br one; neither may revalidate a request
    // that would get a different encoding.
    EXPECT_EQ(page_at("/", etags[0], "br")->status, 200);
    EXPECT_EQ(page_at("/", etags[2], "gzip")->status, 200);
    // A file offered only as it is varies with nothing.
    const auto robots = page_at("/robots.txt", "", "gzip, br");
    EXPECT_EQ(header(*robots, "Content-Encoding"), "");
    EXPECT_EQ(header(*robots, "Vary"), "");
    EXPECT_EQ(robots->body, "User-agent: *\nDisallow: /\n");
}

}  // namespace
}  // namespace quillbox::server::test
