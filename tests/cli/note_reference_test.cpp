#include "note_reference.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillbox {
namespace {

struct ReferenceCase {
    std::string_view input;
    std::string_view note_id;
    std::optional<std::string_view> fragment;
    std::optional<std::string_view> origin;
};

class ReadsReference : public testing::TestWithParam<ReferenceCase> {};

TEST_P(ReadsReference, YieldsIdFragmentAndOrigin) {
    const ReferenceCase& expected = GetParam();
    const auto reference = parse_note_reference(expected.input);
    ASSERT_TRUE(reference.has_value()) << reference.error().to_error().message();
    EXPECT_EQ(reference->note_id, expected.note_id);
    EXPECT_EQ(reference->fragment, expected.fragment);
    EXPECT_EQ(reference->origin, expected.origin);
}

INSTANTIATE_TEST_SUITE_P(
    NoteReference, ReadsReference,
    testing::Values(
        ReferenceCase{"abc123", "abc123", std::nullopt, std::nullopt},
        ReferenceCase{"abc123#pw", "abc123", "pw", std::nullopt},
        ReferenceCase{"abc123#", "abc123", "", std::nullopt},
        ReferenceCase{"", "", std::nullopt, std::nullopt},
        ReferenceCase{" abc ", " abc ", std::nullopt, std::nullopt},
        // Without "://" even a URL-looking text is an ID, taken whole.
        ReferenceCase{"quillbox.app/view/abc", "quillbox.app/view/abc", std::nullopt, std::nullopt},
        ReferenceCase{"abc#p||t#x", "abc", "p||t#x", std::nullopt},
        ReferenceCase{"https://quillbox.app/view/abc#pw", "abc", "pw", "https://quillbox.app"},
        ReferenceCase{"https://quillbox.app/view/abc#pw||tok", "abc", "pw||tok", "https://quillbox.app"},
        ReferenceCase{"https://quillbox.app/view//view/abc", "abc", std::nullopt, "https://quillbox.app"},
        ReferenceCase{"https://quillbox.app/notes/abc", "notes/abc", std::nullopt, "https://quillbox.app"},
        ReferenceCase{"https://quillbox.app/view/abc/", "abc/", std::nullopt, "https://quillbox.app"},
        ReferenceCase{"https://quillbox.app/view/abc?x=1#pw", "abc", "pw", "https://quillbox.app"},
        ReferenceCase{"https://quillbox.app//view/abc", "view/abc", std::nullopt, "https://quillbox.app"},
        // The fragment is taken verbatim, before any URL parsing could percent-encode it.
        ReferenceCase{"http://h/view/a#p w%20", "a", "p w%20", "http://h"},
        // The path stays percent-encoded as the URL parser serializes it.
        ReferenceCase{"http://h/view/a b", "a%20b", std::nullopt, "http://h"},
        ReferenceCase{"HTTP://Example.COM:80/view/x", "x", std::nullopt, "http://example.com"},
        ReferenceCase{"https://example.com:8443/view/x", "x", std::nullopt, "https://example.com:8443"},
        ReferenceCase{"file:///view/x", "x", std::nullopt, "null"},
        ReferenceCase{"my-app://host/view/x", "x", std::nullopt, "null"}));

struct FailureCase {
    std::string_view input;
    std::string_view message;
    bool has_cause;
};

class RejectsReference : public testing::TestWithParam<FailureCase> {};

TEST_P(RejectsReference, WithItsMessage) {
    const FailureCase& expected = GetParam();
    const auto reference = parse_note_reference(expected.input);
    ASSERT_FALSE(reference.has_value());
    const Error error = reference.error().to_error();
    EXPECT_EQ(error.message(), expected.message);
    EXPECT_EQ(error.cause() != nullptr, expected.has_cause);
}

INSTANTIATE_TEST_SUITE_P(NoteReference, RejectsReference,
                         testing::Values(FailureCase{"https://quillbox.app/", "Could not extract note ID from URL", false},
                                         FailureCase{"https://quillbox.app/view/", "Could not extract note ID from URL", false},
                                         FailureCase{"https://quillbox.app/view//#pw", "Could not extract note ID from URL", false},
                                         FailureCase{"http://exa mple.com/view/x", "Invalid URL format", true},
                                         FailureCase{"http://host:99999/view/x", "Invalid URL format", true},
                                         FailureCase{"://abc", "Invalid URL format", true}));

TEST(FragmentToken, IsTheTextBetweenTheFirstTwoSeparators) {
    EXPECT_EQ(fragment_token("pw||tok"), "tok");
    EXPECT_EQ(fragment_token("pw||tok||more"), "tok");
    EXPECT_EQ(fragment_token("||tok"), "tok");
    EXPECT_EQ(fragment_token("pw||"), "");
    EXPECT_EQ(fragment_token("pw|tok"), std::nullopt);
    EXPECT_EQ(fragment_token(""), std::nullopt);
}

std::string server_check_output(std::string_view origin, std::string_view server, bool& printed) {
    testing::internal::CaptureStderr();
    printed = check_server(origin, server, kViewServerCheck);
    return testing::internal::GetCapturedStderr();
}

TEST(ServerCheck, IgnoresTrailingSlashesButNothingElse) {
    bool printed = true;
    EXPECT_EQ(server_check_output("https://quillbox.app", "https://quillbox.app//", printed), "");
    EXPECT_FALSE(printed);

    // The server URL is compared verbatim: case and a written default port count as different.
    for (const std::string_view server : {"https://QUILLBOX.app", "https://quillbox.app:443", "https://quillbox.app/base"}) {
        const std::string output = server_check_output("https://quillbox.app", server, printed);
        EXPECT_TRUE(printed) << server;
        EXPECT_EQ(output, fmt::format("⚠️  Warning: URL contains server 'https://quillbox.app' but using --server value "
                                      "'{0}'\n   The note will be fetched from: {0}\n\n",
                                      server));
    }
}

TEST(ServerCheck, DeleteWarningHasNoSign) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(check_server("null", "http://h", kDeleteServerCheck));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: URL contains server 'null' but using --server value 'http://h'\n"
              "   The note will be deleted from: http://h\n\n");
}

}  // namespace
}  // namespace quillbox
