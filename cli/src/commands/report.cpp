#include "commands/report.hpp"

#include <fmt/format.h>
#include <quillbox/app/models.hpp>

#include "client.hpp"
#include "note_reference.hpp"
#include "terminal.hpp"
#include "text.hpp"

namespace quillbox::commands {
namespace {

struct ResolvedReferences {
    std::vector<std::string> note_ids;
    // The whole fragment of the first reference that has one.
    std::optional<std::string> url_password;
};

// Reads every reference in order. A malformed URL fails with the URL parser's description alone.
Result<ResolvedReferences> resolve(std::vector<std::string> references, std::string_view server) {
    ResolvedReferences resolved;
    bool warned = false;
    for (std::string& input : references) {
        auto reference = parse_note_reference(input);
        if (!reference) {
            const ReferenceError& error = reference.error();
            if (error.kind == ReferenceError::Kind::InvalidUrl) return fail(error.url_problem);
            return std::unexpected(error.to_error());
        }
        resolved.note_ids.push_back(std::move(reference->note_id));
        if (reference->origin && !warned) warned = check_server(*reference->origin, server, kReportServerCheck);
        if (!resolved.url_password && reference->fragment) resolved.url_password = std::move(reference->fragment);
    }
    return resolved;
}

std::optional<std::string> settle_password(std::optional<std::string> option, std::optional<std::string> from_url) {
    if (option) {
        if (from_url) {
            terminal::print_error("⚠️  Note: Using password from --password flag, ignoring URL fragment password\n");
        }
        return option;
    }
    if (from_url) return from_url;
    terminal::print_error(
        "⚠️  WARNING: No password provided. Reports without passwords make it nearly impossible\n"
        "   for moderators to verify the content. Consider including --password for faster\n"
        "   processing of your report.\n"
        "\n");
    return std::nullopt;
}

// Moderators can only read a note with its password, so it travels inside the description.
std::optional<std::string> final_description(std::optional<std::string> description,
                                              const std::optional<std::string>& password) {
    if (!password) return description;
    if (!description) return fmt::format("Password: {}", *password);
    return fmt::format("{}\n\nPassword: {}", *description, *password);
}

}  // namespace

Result<void> execute(Report arguments, std::string_view server) {
    if (arguments.note_ids.empty()) return fail("At least one note ID must be provided");
    if (text::is_blank(arguments.reason)) return fail("Reason cannot be empty");

    auto references = resolve(std::move(arguments.note_ids), server);
    if (!references) return propagate(references);
    const std::optional<std::string> password =
        settle_password(std::move(arguments.password), std::move(references->url_password));

    // The confirmation is the only sign the report arrived: one that cannot be shown would leave a
    // retry to file it twice.
    if (auto writable = terminal::check_output_writable(); !writable) return writable;

    ApiClient client{std::string(server)};
    auto response = client.report_abuse(models::AbuseReportRequest{
        .note_ids = std::move(references->note_ids),
        .reason = std::move(arguments.reason),
        .description = final_description(std::move(arguments.description), password),
        .reporter_email = std::move(arguments.email),
    });
    if (!response) return propagate(response);
    return terminal::print(fmt::format("✓ Abuse report submitted successfully!\n  Report ID: {}\n  Message: {}\n",
                                       terminal::outside_text(response->id, terminal::Stream::Output),
                                       terminal::outside_text(response->message, terminal::Stream::Output)));
}

}  // namespace quillbox::commands
