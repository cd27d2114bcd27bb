#include <quillbox/app/models.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quillbox::models {
namespace {

// Every byte value that JSON must escape, the ones it must not, and multi-byte characters.
std::string awkward_text() {
    std::string text;
    for (int byte = 0; byte < 0x80; ++byte) text.push_back(static_cast<char>(byte));
    return text + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\\\\\"\"//";
}

// For each record: every optional member empty, and every member filled with awkward values.
template <typename Record>
std::vector<Record> samples();

template <>
std::vector<CreateNoteRequest> samples() {
    return {{.encrypted_content = "",
             .salt = "",
             .nonce = "",
             .content_type = ContentType::Markdown,
             .expires_in_days = std::nullopt,
             .max_views = std::nullopt},
            {.encrypted_content = awkward_text(),
             .salt = "c2FsdA==",
             .nonce = "bm9uY2U=",
             .content_type = ContentType::Plaintext,
             .expires_in_days = std::numeric_limits<std::uint32_t>::max(),
             .max_views = std::numeric_limits<std::int32_t>::min()}};
}

template <>
std::vector<CreateNoteResponse> samples() {
    return {{.id = "", .deletion_token = std::nullopt}, {.id = awkward_text(), .deletion_token = awkward_text()}};
}

template <>
std::vector<NoteResponse> samples() {
    return {{.id = "",
             .encrypted_content = "",
             .salt = "",
             .nonce = "",
             .content_type = ContentType::Markdown,
             .created_at = 0,
             .expires_at = std::nullopt,
             .view_count = 0,
             .max_views = std::nullopt,
             .image_token = "",
             .image_token_expires = 0,
             .deletable = false},
            {.id = "n1",
             .encrypted_content = awkward_text(),
             .salt = "s",
             .nonce = "n",
             .content_type = ContentType::Plaintext,
             .created_at = std::numeric_limits<std::int64_t>::min(),
             .expires_at = std::numeric_limits<std::int64_t>::max(),
             .view_count = std::numeric_limits<std::int32_t>::max(),
             .max_views = -1,
             .image_token = awkward_text(),
             .image_token_expires = std::numeric_limits<std::int64_t>::max(),
             .deletable = true}};
}

template <>
std::vector<DeleteNoteRequest> samples() {
    return {{.deletion_token = ""}, {.deletion_token = awkward_text()}};
}

template <>
std::vector<AbuseReportRequest> samples() {
    return {{.note_ids = {}, .reason = "", .description = std::nullopt, .reporter_email = std::nullopt},
            {.note_ids = {"a", "", awkward_text()},
             .reason = awkward_text(),
             .description = awkward_text(),
             .reporter_email = "me@example.org"}};
}

template <>
std::vector<AbuseReportResponse> samples() {
    return {{.id = "", .message = ""}, {.id = awkward_text(), .message = awkward_text()}};
}

template <>
std::vector<ContactRequest> samples() {
    return {{.name = "", .email = "", .subject = "", .message = ""},
            {.name = awkward_text(), .email = "a@b", .subject = awkward_text(), .message = awkward_text()}};
}

template <>
std::vector<ContactResponse> samples() {
    return {{.message = ""}, {.message = awkward_text()}};
}

template <>
std::vector<ApiError> samples() {
    return {{.error = "", .code = ""}, {.error = awkward_text(), .code = "UNKNOWN"}};
}

template <typename Record>
class RoundTrip : public testing::Test {};

using Records = testing::Types<CreateNoteRequest, CreateNoteResponse, NoteResponse, DeleteNoteRequest,
                               AbuseReportRequest, AbuseReportResponse, ContactRequest, ContactResponse, ApiError>;
TYPED_TEST_SUITE(RoundTrip, Records);

TYPED_TEST(RoundTrip, ReadGivesBackWhatWasWritten) {
    for (const TypeParam& record : samples<TypeParam>()) {
        const std::string body = write(record);
        SCOPED_TRACE(body);
        const auto read_back = read<TypeParam>(body);
        ASSERT_TRUE(read_back.has_value()) << read_back.error().to_string();
        EXPECT_EQ(*read_back, record);
        EXPECT_EQ(write(*read_back), body);
    }
}

}  // namespace
}  // namespace quillbox::models
