#include "commands/view.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "client.hpp"
#include "crypto.hpp"
#include "io.hpp"
#include "note_reference.hpp"
#include "secret.hpp"
#include "terminal.hpp"

namespace quillbox::commands {
namespace {

Error system_error(int number) { return Error(std::error_code(number, std::system_category()).message()); }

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

// Creates or truncates the file (mode 0666 before the umask) and writes the whole text.
Result<void> save(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("Failed to create output file: {}", path), system_error(errno));
    std::error_code failure = io::write_all(fd, text);
    // close() can report a write that failed late (e.g. on a network file system).
    if (::close(fd) != 0 && !failure) failure = std::error_code(errno, std::system_category());
    if (failure) return fail("Failed to write to output file", Error(failure.message()));
    terminal::print_error(fmt::format("✓ Note decrypted and saved to: {}\n", path));
    return {};
}

}  // namespace

Result<void> execute(View arguments, std::string_view server) {
    auto reference = parse_note_reference(arguments.id);
    if (!reference) return std::unexpected(reference.error().to_error());
    if (reference->origin) check_server(*reference->origin, server, kViewServerCheck);

    auto password = settle_password(std::move(arguments.password), std::move(reference->fragment));
    if (!password) return std::unexpected(std::move(password.error()));

    ApiClient client{std::string(server)};
    auto note = client.get_note(reference->note_id);
    if (!note) {
        wipe(*password);
        return std::unexpected(std::move(note.error()));
    }
    auto text = crypto::open_note(std::move(note->encrypted_content), note->salt, note->nonce, *password);
    wipe(*password);
    if (!text) return std::unexpected(std::move(text.error()));

    if (arguments.output) return save(*arguments.output, *text);
    return terminal::print(*text);
}

}  // namespace quillbox::commands
