#pragma once

// The records that travel as JSON bodies between the client and the note service, with one strict
// reader and one compact writer per record. Both directions exist for every record: the client writes
// requests and reads responses, the reference service reads requests and writes responses.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::models {

enum class ContentType { Markdown, Plaintext };

// "markdown" or "plaintext".
std::string_view to_wire(ContentType type) noexcept;

struct CreateNoteRequest {
    std::string encrypted_content;
    std::string salt;
    std::string nonce;
    ContentType content_type = ContentType::Markdown;
    std::optional<std::uint32_t> expires_in_days;
    std::optional<std::int32_t> max_views;
    bool operator==(const CreateNoteRequest&) const = default;
};

struct CreateNoteResponse {
    std::string id;
    std::optional<std::string> deletion_token;
    bool operator==(const CreateNoteResponse&) const = default;
};

struct NoteResponse {
    std::string id;
    std::string encrypted_content;
    std::string salt;
    std::string nonce;
    ContentType content_type = ContentType::Markdown;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> expires_at;
    std::int32_t view_count = 0;
    std::optional<std::int32_t> max_views;
    std::string image_token;
    std::int64_t image_token_expires = 0;
    bool deletable = false;
    bool operator==(const NoteResponse&) const = default;
};

struct DeleteNoteRequest {
    std::string deletion_token;
    bool operator==(const DeleteNoteRequest&) const = default;
};

struct AbuseReportRequest {
    std::vector<std::string> note_ids;
    std::string reason;
    std::optional<std::string> description;
    std::optional<std::string> reporter_email;
    bool operator==(const AbuseReportRequest&) const = default;
};

struct AbuseReportResponse {
    std::string id;
    std::string message;
    bool operator==(const AbuseReportResponse&) const = default;
};

struct ContactRequest {
    std::string name;
    std::string email;
    std::string subject;
    std::string message;
    bool operator==(const ContactRequest&) const = default;
};

struct ContactResponse {
    std::string message;
    bool operator==(const ContactResponse&) const = default;
};

struct ApiError {
    std::string error;
    std::string code;
    bool operator==(const ApiError&) const = default;
};

// Why a body could not be read: what went wrong, naming the member or value, and where (1-based).
struct DecodeError {
    std::string description;
    std::size_t line = 0;
    std::size_t column = 0;
    // The description followed by its position, e.g. "missing field `code` at line 1 column 17".
    std::string to_string() const;
};

// Reads one record from a complete body by the strict reading rules. Defined for every record above.
template <typename Record>
std::expected<Record, DecodeError> read(std::string_view body);

// Reads like `read`, and spares the copy of a large member: the longest text member that stands in
// the body without escapes, when it makes up at least half of the body, takes over the body's own
// storage, so reading a body that is mostly one text needs no memory beyond the body. Defined for
// every record above.
template <typename Record>
std::expected<Record, DecodeError> read_taking_body(std::string&& body);

// Writes one record as a compact JSON object, members in declaration order, none omitted.
// Defined for every record above.
template <typename Record>
std::string write(const Record& record);

// Appends `text` as a quoted JSON string by the writing rules (shared with the indented output of create).
void append_json_string(std::string& out, std::string_view text);

}  // namespace quillbox::models
