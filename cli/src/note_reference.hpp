#pragma once

// What the user typed to name a note (a bare ID or a note URL) and the check that a URL names the
// server the command talks to.

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quillbox {

struct NoteReference {
    std::string note_id;
    // Everything after the first "#", verbatim; absent when the input has no "#".
    std::optional<std::string> fragment;
    // The ASCII serialization of a URL's origin; absent for a bare ID.
    std::optional<std::string> origin;
};

struct ReferenceError {
    enum class Kind { InvalidUrl, NoNoteId };
    Kind kind;
    // For InvalidUrl: the URL parser's description of what is wrong.
    std::string url_problem;

    // "Invalid URL format" caused by the parser's description, or "Could not extract note ID from URL".
    Error to_error() const;
};

std::expected<NoteReference, ReferenceError> parse_note_reference(std::string_view input);

// The deletion token of a delete-URL fragment ("password||token"): the text between the first
// "||" and the next one or the end. Absent when the fragment holds no "||".
std::optional<std::string> fragment_token(std::string_view fragment);

// The lines printed when a URL names another server than the one in use.
struct ServerCheckMessages {
    std::string_view warning_prefix;  // before "Warning: URL contains server ..."
    std::string_view target_line;     // a "{}" template naming the server in use
};

inline constexpr ServerCheckMessages kViewServerCheck{"⚠️  ", "   The note will be fetched from: {}\n"};
inline constexpr ServerCheckMessages kDeleteServerCheck{"", "   The note will be deleted from: {}\n"};
inline constexpr ServerCheckMessages kReportServerCheck{"⚠️  ", "   The report will be submitted to: {}\n"};

// Warns on standard error when `origin` and `server` differ once trailing "/" are removed from both.
// Returns whether the warning was printed. The server in use never changes.
bool check_server(std::string_view origin, std::string_view server, const ServerCheckMessages& messages);

}  // namespace quillbox
