// read and write for every record, both driven by the record's one member table.

#include "json_writer.hpp"
#include "record_members.hpp"
#include "record_reader.hpp"

#include <array>
#include <tuple>
#include <utility>

namespace quillbox::models {

namespace {

// `body` read into a new record; `owned_body`, when given, is the body's string, which the reader may take.
template <typename Record>
std::expected<Record, DecodeError> read_into_record(std::string_view body, std::string* owned_body) {
    Record record;
    auto fields = std::apply(
        [&record](const auto&... member) { return std::array{detail::Field{member.name, &(record.*member.field)}...}; },
        detail::Wire<Record>::members);
    if (auto outcome = detail::read_record(body, detail::Wire<Record>::name, fields, owned_body); !outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return record;
}

}  // namespace

template <typename Record>
std::expected<Record, DecodeError> read(std::string_view body) {
    return read_into_record<Record>(body, nullptr);
}

template <typename Record>
std::expected<Record, DecodeError> read_taking_body(std::string&& body) {
    const std::string_view view = body;
    return read_into_record<Record>(view, &body);
}

template <typename Record>
std::string write(const Record& record) {
    return std::apply(
        [&record](const auto&... member) {
            std::string out;
            out.reserve(2 + (0 + ... + (member.name.size() + 4 + detail::wire_size(record.*member.field))));
            char separator = '{';
            const auto append_member = [&](const auto& one) {
                out.push_back(separator);
                separator = ',';
                append_json_string(out, one.name);
                out.push_back(':');
                detail::append_json_value(out, record.*one.field);
            };
            (append_member(member), ...);
            out.push_back('}');
            return out;
        },
        detail::Wire<Record>::members);
}

template std::expected<CreateNoteRequest, DecodeError> read<CreateNoteRequest>(std::string_view);
template std::expected<CreateNoteResponse, DecodeError> read<CreateNoteResponse>(std::string_view);
template std::expected<NoteResponse, DecodeError> read<NoteResponse>(std::string_view);
template std::expected<DeleteNoteRequest, DecodeError> read<DeleteNoteRequest>(std::string_view);
template std::expected<AbuseReportRequest, DecodeError> read<AbuseReportRequest>(std::string_view);
template std::expected<AbuseReportResponse, DecodeError> read<AbuseReportResponse>(std::string_view);
template std::expected<ContactRequest, DecodeError> read<ContactRequest>(std::string_view);
template std::expected<ContactResponse, DecodeError> read<ContactResponse>(std::string_view);
template std::expected<ApiError, DecodeError> read<ApiError>(std::string_view);

template std::expected<CreateNoteRequest, DecodeError> read_taking_body<CreateNoteRequest>(std::string&&);
template std::expected<CreateNoteResponse, DecodeError> read_taking_body<CreateNoteResponse>(std::string&&);
template std::expected<NoteResponse, DecodeError> read_taking_body<NoteResponse>(std::string&&);
template std::expected<DeleteNoteRequest, DecodeError> read_taking_body<DeleteNoteRequest>(std::string&&);
template std::expected<AbuseReportRequest, DecodeError> read_taking_body<AbuseReportRequest>(std::string&&);
template std::expected<AbuseReportResponse, DecodeError> read_taking_body<AbuseReportResponse>(std::string&&);
template std::expected<ContactRequest, DecodeError> read_taking_body<ContactRequest>(std::string&&);
template std::expected<ContactResponse, DecodeError> read_taking_body<ContactResponse>(std::string&&);
template std::expected<ApiError, DecodeError> read_taking_body<ApiError>(std::string&&);

template std::string write<CreateNoteRequest>(const CreateNoteRequest&);
template std::string write<CreateNoteResponse>(const CreateNoteResponse&);
template std::string write<NoteResponse>(const NoteResponse&);
template std::string write<DeleteNoteRequest>(const DeleteNoteRequest&);
template std::string write<AbuseReportRequest>(const AbuseReportRequest&);
template std::string write<AbuseReportResponse>(const AbuseReportResponse&);
template std::string write<ContactRequest>(const ContactRequest&);
template std::string write<ContactResponse>(const ContactResponse&);
template std::string write<ApiError>(const ApiError&);

}  // namespace quillbox::models
