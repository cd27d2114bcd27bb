#pragma once

// The one description of every record's wire form: its name and its members in wire order. The
// writer and the reader both walk these tables, so a record's two directions cannot drift apart.

#include <quillbox/app/models.hpp>

#include <concepts>
#include <string_view>
#include <tuple>

namespace quillbox::models::detail {

// The integer types that members hold; bool is a value type of its own on the wire.
template <typename Value>
concept WireInteger = std::integral<Value> && !std::same_as<Value, bool>;

template <typename Record, typename Value>
struct Member {
    std::string_view name;
    Value Record::*field;
};

// Defined for each record: its `name` and its `members`, a tuple of Member in wire order.
template <typename Record>
struct Wire;

template <>
struct Wire<CreateNoteRequest> {
    static constexpr std::string_view name = "CreateNoteRequest";
    static constexpr auto members = std::tuple{
        Member{"encrypted_content", &CreateNoteRequest::encrypted_content},
        Member{"salt", &CreateNoteRequest::salt},
        Member{"nonce", &CreateNoteRequest::nonce},
        Member{"content_type", &CreateNoteRequest::content_type},
        Member{"expires_in_days", &CreateNoteRequest::expires_in_days},
        Member{"max_views", &CreateNoteRequest::max_views},
    };
};

template <>
struct Wire<CreateNoteResponse> {
    static constexpr std::string_view name = "CreateNoteResponse";
    static constexpr auto members = std::tuple{
        Member{"id", &CreateNoteResponse::id},
        Member{"deletion_token", &CreateNoteResponse::deletion_token},
    };
};

template <>
struct Wire<NoteResponse> {
    static constexpr std::string_view name = "NoteResponse";
    static constexpr auto members = std::tuple{
        Member{"id", &NoteResponse::id},
        Member{"encrypted_content", &NoteResponse::encrypted_content},
        Member{"salt", &NoteResponse::salt},
        Member{"nonce", &NoteResponse::nonce},
        Member{"content_type", &NoteResponse::content_type},
        Member{"created_at", &NoteResponse::created_at},
        Member{"expires_at", &NoteResponse::expires_at},
        Member{"view_count", &NoteResponse::view_count},
        Member{"max_views", &NoteResponse::max_views},
        Member{"image_token", &NoteResponse::image_token},
        Member{"image_token_expires", &NoteResponse::image_token_expires},
        Member{"deletable", &NoteResponse::deletable},
    };
};

template <>
struct Wire<DeleteNoteRequest> {
    static constexpr std::string_view name = "DeleteNoteRequest";
    static constexpr auto members = std::tuple{
        Member{"deletion_token", &DeleteNoteRequest::deletion_token},
    };
};

template <>
struct Wire<AbuseReportRequest> {
    static constexpr std::string_view name = "AbuseReportRequest";
    static constexpr auto members = std::tuple{
        Member{"note_ids", &AbuseReportRequest::note_ids},
        Member{"reason", &AbuseReportRequest::reason},
        Member{"description", &AbuseReportRequest::description},
        Member{"reporter_email", &AbuseReportRequest::reporter_email},
    };
};

template <>
struct Wire<AbuseReportResponse> {
    static constexpr std::string_view name = "AbuseReportResponse";
    static constexpr auto members = std::tuple{
        Member{"id", &AbuseReportResponse::id},
        Member{"message", &AbuseReportResponse::message},
    };
};

template <>
struct Wire<ContactRequest> {
    static constexpr std::string_view name = "ContactRequest";
    static constexpr auto members = std::tuple{
        Member{"name", &ContactRequest::name},
        Member{"email", &ContactRequest::email},
        Member{"subject", &ContactRequest::subject},
        Member{"message", &ContactRequest::message},
    };
};

template <>
struct Wire<ContactResponse> {
    static constexpr std::string_view name = "ContactResponse";
    static constexpr auto members = std::tuple{
        Member{"message", &ContactResponse::message},
    };
};

template <>
struct Wire<ApiError> {
    static constexpr std::string_view name = "ApiError";
    static constexpr auto members = std::tuple{
        Member{"error", &ApiError::error},
        Member{"code", &ApiError::code},
    };
};

}  // namespace quillbox::models::detail
