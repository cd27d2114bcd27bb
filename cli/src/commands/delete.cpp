#include "commands/delete.hpp"

#include <fmt/format.h>

#include "client.hpp"
#include "note_reference.hpp"
#include "terminal.hpp"

namespace quillbox::commands {
namespace {

// The --token option wins over the token in the URL fragment.
Result<std::string> settle_token(std::optional<std::string> option, std::optional<std::string> from_fragment) {
    if (option) {
        if (from_fragment) terminal::print_error("Note: Using token from --token flag, ignoring URL fragment token\n");
        return std::move(*option);
    }
    if (from_fragment) return std::move(*from_fragment);
    return fail(fmt::format(
        "Deletion token required. Provide via --token flag or include in URL fragment (e.g., "
        "{}/view/abc123#password||token)",
        kDefaultServerUrl));
}

}  // namespace

Result<void> execute(Delete arguments, std::string_view server) {
    auto reference = parse_note_reference(arguments.id);
    if (!reference) return std::unexpected(reference.error().to_error());
    std::optional<std::string> from_fragment;
    if (reference->fragment) from_fragment = fragment_token(*reference->fragment);
    if (reference->origin) check_server(*reference->origin, server, kDeleteServerCheck);

    auto token = settle_token(std::move(arguments.token), std::move(from_fragment));
    if (!token) return propagate(token);

    ApiClient client{std::string(server)};
    if (auto deleted = client.delete_note(reference->note_id, *token); !deleted) return deleted;
    terminal::print_error(fmt::format("Note '{}' has been deleted successfully.\n",
                                      terminal::outside_text(reference->note_id, terminal::Stream::ErrorOutput)));
    return {};
}

}  // namespace quillbox::commands
