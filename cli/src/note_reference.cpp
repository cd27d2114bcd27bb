#include "note_reference.hpp"

#include <fmt/format.h>

#include "terminal.hpp"
#include "text.hpp"
#include "url/url.hpp"

namespace quillbox {
namespace {

// The note ID within a URL path: any number of leading "/view/" prefixes and then every leading "/"
// are removed; what remains is the ID, inner and trailing "/" included.
std::string_view note_id_from_path(std::string_view path) {
    constexpr std::string_view kViewPrefix = "/view/";
    while (path.starts_with(kViewPrefix)) path.remove_prefix(kViewPrefix.size());
    while (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

}  // namespace

Error ReferenceError::to_error() const {
    if (kind == Kind::InvalidUrl) return Error("Invalid URL format", Error(url_problem));
    return Error("Could not extract note ID from URL");
}

std::expected<NoteReference, ReferenceError> parse_note_reference(std::string_view input) {
    NoteReference reference;
    std::string_view locator = input;
    if (const std::size_t hash = input.find('#'); hash != std::string_view::npos) {
        locator = input.substr(0, hash);
        reference.fragment = std::string(input.substr(hash + 1));
    }

    if (locator.find("://") == std::string_view::npos) {
        reference.note_id = std::string(locator);
        return reference;
    }

    auto url = url::parse(locator);
    if (!url) return std::unexpected(ReferenceError{ReferenceError::Kind::InvalidUrl, std::move(url.error().message)});
    const std::string path = url->pathname();
    const std::string_view note_id = note_id_from_path(path);
    if (note_id.empty()) return std::unexpected(ReferenceError{ReferenceError::Kind::NoNoteId, {}});
    reference.note_id = std::string(note_id);
    reference.origin = url->origin();
    return reference;
}

std::optional<std::string> fragment_token(std::string_view fragment) {
    constexpr std::string_view kSeparator = "||";
    const std::size_t first = fragment.find(kSeparator);
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view rest = fragment.substr(first + kSeparator.size());
    return std::string(rest.substr(0, rest.find(kSeparator)));
}

bool check_server(std::string_view origin, std::string_view server, const ServerCheckMessages& messages) {
    if (text::without_trailing_slashes(origin) == text::without_trailing_slashes(server)) return false;
    terminal::print_error(fmt::format("{}Warning: URL contains server '{}' but using --server value '{}'\n",
                                      messages.warning_prefix, origin, server));
    terminal::print_error(fmt::format(fmt::runtime(messages.target_line), server));
    terminal::print_error("\n");
    return true;
}

}  // namespace quillbox
