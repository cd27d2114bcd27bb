#include "commands/view.hpp"

#include <fmt/format.h>

#include "client.hpp"
#include "crypto.hpp"
#include "note_reference.hpp"
#include "output_file.hpp"
#include "secret.hpp"
#include "terminal.hpp"

namespace quillbox::commands {
namespace {

// The --password option wins over the URL fragment; with neither there is nothing to open the note with.
Result<std::string> settle_password(std::optional<std::string> option, std::optional<std::string> fragment) {
    if (option) {
        if (fragment) {
            wipe(*fragment);
            terminal::print_error("⚠️  Note: Using password from --password flag, ignoring URL fragment password\n");
        }
        return std::move(*option);
    }
    if (fragment) return std::move(*fragment);
    return fail(fmt::format(
        "Password required. Provide via --password flag or include in URL fragment (e.g., {}/view/abc123#password)",
        kDefaultServerUrl));
}

// Where the text will go, made sure of before the note is fetched: fetching may spend the note's
// last view, so an output that cannot take the text must fail first.
using Destination = std::optional<OutputFile>;

Result<Destination> prepare_destination(const std::optional<std::string>& output) {
    if (!output) {
        if (auto writable = terminal::check_output_writable(); !writable) return propagate(writable);
        return Destination();
    }
    auto file = OutputFile::prepare(*output);
    if (!file) return propagate(file);
    return Destination(std::move(*file));
}

Result<void> deliver(Destination& destination, std::string_view text) {
    if (!destination) return terminal::print(text);
    if (auto written = destination->write(text); !written) return written;
    terminal::print_error(fmt::format("✓ Note decrypted and saved to: {}\n", destination->path()));
    return {};
}

}  // namespace

Result<void> execute(View arguments, std::string_view server) {
    auto reference = parse_note_reference(arguments.id);
    if (!reference) return std::unexpected(reference.error().to_error());
    if (reference->origin) check_server(*reference->origin, server, kViewServerCheck);

    auto password = settle_password(std::move(arguments.password), std::move(reference->fragment));
    if (!password) return propagate(password);

    auto destination = prepare_destination(arguments.output);
    if (!destination) {
        wipe(*password);
        return propagate(destination);
    }

    ApiClient client{std::string(server)};
    auto note = client.get_note(reference->note_id);
    if (!note) {
        wipe(*password);
        return propagate(note);
    }
    auto text = crypto::open_note(std::move(note->encrypted_content), note->salt, note->nonce, *password);
    wipe(*password);
    if (!text) return propagate(text);

    return deliver(*destination, *text);
}

}  // namespace quillbox::commands
