// The entry: initialises the process-wide libraries, parses the command line, runs the chosen
// command and turns its outcome into the exit status. Nothing else picks a status or prints a report.

#include <csignal>
#include <variant>

#include "client.hpp"
#include "command_line.hpp"
#include "commands/contact.hpp"
#include "commands/create.hpp"
#include "commands/delete.hpp"
#include "commands/report.hpp"
#include "commands/view.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "terminal.hpp"

namespace {

constexpr int kCommandFailed = 1;
constexpr int kRuntimeFailed = 101;

// The HTTP and crypto libraries need one-time set-up before any command runs. The HTTP library
// comes first: it settles how OpenSSL starts (without a configuration file) before anything else
// touches OpenSSL.
quillbox::Result<void> initialise_runtime() {
    if (auto http = quillbox::initialise_http(); !http) return http;
    return quillbox::crypto::initialise();
}

// The chain with every message made visible where standard error is a terminal: service error
// texts travel inside it.
quillbox::Error shown_on_standard_error(const quillbox::Error& error) {
    using namespace quillbox::terminal;
    std::string message = outside_text(error.message(), Stream::ErrorOutput);
    if (error.cause() == nullptr) return quillbox::Error(std::move(message));
    return quillbox::Error(std::move(message), shown_on_standard_error(*error.cause()));
}

void report(const quillbox::Error& error) {
    quillbox::terminal::print_error(quillbox::format_error_report(shown_on_standard_error(error)));
}

int run(quillbox::Cli cli) {
    const quillbox::Result<void> result = std::visit(
        [&cli](auto& arguments) { return quillbox::commands::execute(std::move(arguments), cli.server); }, cli.command);
    if (result) return 0;
    report(result.error());
    return kCommandFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is opened: a socket that took the place of a closed standard output
    // would receive what the command prints (a note's password among it).
    if (!quillbox::terminal::reserve_standard_streams()) return kCommandFailed;
    // A closed standard output must surface as a write error, not kill the process mid-command;
    // so must the file size limit, which would otherwise end it halfway through writing a note.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    if (auto runtime = initialise_runtime(); !runtime) {
        report(quillbox::Error("Failed building the Runtime", std::move(runtime.error())));
        return kRuntimeFailed;
    }

    auto parsed = quillbox::parse_command_line(argc, argv);
    if (auto* exit = std::get_if<quillbox::ParseExit>(&parsed)) {
        if (!exit->standard_output.empty() && !quillbox::terminal::print(exit->standard_output)) return kCommandFailed;
        quillbox::terminal::print_error(exit->standard_error);
        return exit->status;
    }
    return run(std::get<quillbox::Cli>(std::move(parsed)));
}
