#pragma once

// The service's checks of request records that decoded, each failing with a stable code and a
// message for the client (answered with status 400).

#include <quillbox/app/models.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillbox::server {

inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::size_t nonce_bytes = 24;
// The Poly1305 tag alone: anything shorter cannot be a sealed note.
inline constexpr std::size_t min_sealed_bytes = 16;
inline constexpr std::uint32_t allowed_expiry_days[] = {1, 3, 7, 30};
inline constexpr std::int32_t allowed_max_views[] = {1, 3, 5};

// A report names the notes one person came across, and a moderator opens each of them by hand: 20 is
// more than an honest report needs and about what one review can handle; a larger campaign can be
// reported in several reports. Each ID is a row written under the write lock, so the cap also bounds
// what one request costs every other.
inline constexpr std::size_t max_report_note_ids = 20;
// The service hands out 22-character IDs; the room beyond is for IDs of other services' formats.
inline constexpr std::size_t max_note_id_bytes = 64;

// Length caps of the report's and the contact form's texts, in bytes of UTF-8. Free text gets room for
// a long account (and, in a report's description, the note password the client appends); an address
// gets the longest a mail path can be (RFC 5321).
inline constexpr std::size_t max_reason_bytes = 1'000;
inline constexpr std::size_t max_description_bytes = 10'000;
inline constexpr std::size_t max_email_bytes = 254;
inline constexpr std::size_t max_name_bytes = 200;
inline constexpr std::size_t max_subject_bytes = 200;
inline constexpr std::size_t max_message_bytes = 10'000;

struct Rejection {
    std::string code;
    std::string message;
    bool operator==(const Rejection&) const = default;
};

std::optional<Rejection> check_create_note(const models::CreateNoteRequest& request);
std::optional<Rejection> check_abuse_report(const models::AbuseReportRequest& request);
std::optional<Rejection> check_contact(const models::ContactRequest& request);

}  // namespace quillbox::server
