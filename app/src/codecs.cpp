// read and write for every record, both driven by the record's one member table.

#include "json_writer.hpp"
#include "record_members.hpp"
#include "record_reader.hpp"

#include <array>
#include <tuple>
#include <utility>

namespace quillbox::models {

template <typename Record>
std::expected<Record, DecodeError> read(std::string_view body) {
    Record record;
    auto fields = std::apply(
        [&record](const auto&... member) { return std::array{detail::Field{member.name, &(record.*member.field)}...}; },
        detail::Wire<Record>::members);
    if (auto outcome = detail::read_record(body, detail::Wire<Record>::name, fields); !outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return record;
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
