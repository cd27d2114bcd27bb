#pragma once

// The service's checks of request records that decoded, each failing with a stable code and a
// message for the client (answered with status 400).

#include <quillbox/app/models.hpp>
#include <quillbox/app/note_choices.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "crypto.hpp"

namespace quillbox::server {

// The sizes of the sealing, as the client seals: a salt and a nonce of crypto::salt_size and
// crypto::nonce_size bytes, and sealed content no shorter than the Poly1305 tag alone.
inline constexpr std::size_t min_sealed_bytes = crypto::tag_size;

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
