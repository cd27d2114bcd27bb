/*
 * Checks decoded request records and returns the first Rejection it finds, or nothing. Note
 * creation checks its allowed choices first, then decodes the sizes of its three base64 members.
 * Abuse reports and contact messages check counts, byte caps and blank texts through a table of
 * capped members. The order of the checks decides which code a request with several faults gets,
 * and the two forms order theirs differently.
 */
#include "request_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "base64.hpp"
#include "text.hpp"

namespace quillbox::server {
namespace {

// The decoded length of a base64 member, or why it is not strict standard base64.
std::expected<std::size_t, Rejection> decoded_size(std::string_view member, std::string_view text) {
    auto size = crypto::decoded_base64_size(text);
    if (!size) {
        // The member's name goes into the message so the client can tell which of the three
        // members failed.
        return std::unexpected(Rejection{"INVALID_BASE64", fmt::format("{} is not standard base64: {}", member,
                                                                       size.error().message())});
    }
    return *size;
}

std::optional<Rejection> check_sealed_lengths(const models::CreateNoteRequest& request) {
    // All three members must decode before any size is compared: a salt of the wrong size together
    // with a nonce that is not base64 gets INVALID_BASE64 for the nonce, not INVALID_SALT.
    auto salt = decoded_size("salt", request.salt);
    if (!salt) return salt.error();
    auto nonce = decoded_size("nonce", request.nonce);
    if (!nonce) return nonce.error();
    auto sealed = decoded_size("encrypted_content", request.encrypted_content);
    if (!sealed) return sealed.error();
    if (*salt != crypto::salt_size) {
        return Rejection{"INVALID_SALT", fmt::format("salt must be {} bytes, not {}", crypto::salt_size, *salt)};
    }
    if (*nonce != crypto::nonce_size) {
        return Rejection{"INVALID_NONCE", fmt::format("nonce must be {} bytes, not {}", crypto::nonce_size, *nonce)};
    }
    // Only a lower bound: content of exactly min_sealed_bytes, a tag with nothing sealed before
    // it, passes, and no upper size is checked here.
    if (*sealed < min_sealed_bytes) {
        return Rejection{"INVALID_CONTENT",
                         fmt::format("encrypted_content must be at least {} bytes, not {}", min_sealed_bytes, *sealed)};
    }
    return std::nullopt;
}

// A text member and its cap.
struct CappedText {
    std::string_view member;
    // Null for an optional member that was absent, which check_lengths skips rather than counting
    // as zero bytes.
    const std::string* text;
    std::size_t max_bytes;
};

std::optional<Rejection> check_lengths(std::span<const CappedText> texts) {
    for (const auto& [member, text, max_bytes] : texts) {
        // Stops at the first member over its cap, in the order of the table, so only that member
        // is named.
        if (text != nullptr && text->size() > max_bytes) {
            return Rejection{"FIELD_TOO_LONG", fmt::format("{} must be at most {} bytes", member, max_bytes)};
        }
    }
    return std::nullopt;
}

// Points into the optional itself, so the pointer is valid only while the request it came from
// lives.
const std::string* optional_text(const std::optional<std::string>& text) { return text ? &*text : nullptr; }

}  // namespace

std::optional<Rejection> check_create_note(const models::CreateNoteRequest& request) {
    // The cheap checks first: a refused lifetime should not cost a decode of megabytes.
    if (!models::is_allowed_expiry(request.expires_in_days)) {
        return Rejection{"INVALID_EXPIRY", "expires_in_days must be null, 1, 3, 7 or 30"};
    }
    if (!models::is_allowed_max_views(request.max_views)) {
        return Rejection{"INVALID_MAX_VIEWS", "max_views must be null, 1, 3 or 5"};
    }
    return check_sealed_lengths(request);
}

std::optional<Rejection> check_abuse_report(const models::AbuseReportRequest& request) {
    // An empty list is refused before any cap, so a report that names no notes never reaches the
    // text checks.
    if (request.note_ids.empty()) return Rejection{"NO_NOTE_IDS", "note_ids must name at least one note"};
    if (request.note_ids.size() > max_report_note_ids) {
        return Rejection{"TOO_MANY_NOTE_IDS", fmt::format("note_ids must name at most {} notes", max_report_note_ids)};
    }
    // The length of each ID is checked before its blankness, so an over-long ID of spaces gets
    // FIELD_TOO_LONG.
    if (std::ranges::any_of(request.note_ids, [](const std::string& id) { return id.size() > max_note_id_bytes; })) {
        return Rejection{"FIELD_TOO_LONG", fmt::format("note_ids must hold IDs of at most {} bytes", max_note_id_bytes)};
    }
    // The reason is required, and the other two members are optional and skipped when absent.
    const CappedText texts[] = {
        {"reason", &request.reason, max_reason_bytes},
        {"description", optional_text(request.description), max_description_bytes},
        {"reporter_email", optional_text(request.reporter_email), max_email_bytes},
    };
    if (auto too_long = check_lengths(texts)) return too_long;
    // Blank checks come after every cap, so an over-long reason made only of spaces gets
    // FIELD_TOO_LONG, not BLANK_REASON.
    if (std::ranges::any_of(request.note_ids, [](const std::string& id) { return text::is_blank(id); })) {
        return Rejection{"BLANK_NOTE_ID", "note_ids must not hold a blank ID"};
    }
    if (text::is_blank(request.reason)) return Rejection{"BLANK_REASON", "reason must not be blank"};
    return std::nullopt;
}

std::optional<Rejection> check_contact(const models::ContactRequest& request) {
    // All four contact members are required, so every entry points at a text and none is skipped.
    const CappedText fields[] = {
        {"name", &request.name, max_name_bytes},
        {"email", &request.email, max_email_bytes},
        {"subject", &request.subject, max_subject_bytes},
        {"message", &request.message, max_message_bytes},
    };
    // Here the blank checks come before the caps, the reverse of the report's order: a blank name
    // together with an over-long message gets BLANK_FIELD for the name.
    for (const auto& field : fields) {
        if (text::is_blank(*field.text)) return Rejection{"BLANK_FIELD", fmt::format("{} must not be blank", field.member)};
    }
    return check_lengths(fields);
}

}  // namespace quillbox::server
