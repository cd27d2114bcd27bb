#include "commands/contact.hpp"

#include <fmt/format.h>
#include <quillbox/app/models.hpp>

#include "client.hpp"
#include "terminal.hpp"
#include "text.hpp"

namespace quillbox::commands {

Result<void> execute(Contact arguments, std::string_view server) {
    const std::pair<const std::string*, std::string_view> required_fields[] = {
        {&arguments.name, "Name cannot be empty"},
        {&arguments.email, "Email cannot be empty"},
        {&arguments.subject, "Subject cannot be empty"},
        {&arguments.message, "Message cannot be empty"},
    };
    for (const auto& [field, message] : required_fields) {
        if (text::is_blank(*field)) return fail(std::string(message));
    }
    // The confirmation is the only sign the message arrived: one that cannot be shown would leave
    // a retry to send it twice.
    if (auto writable = terminal::check_output_writable(); !writable) return writable;

    ApiClient client{std::string(server)};
    auto response = client.contact(models::ContactRequest{
        .name = std::move(arguments.name),
        .email = std::move(arguments.email),
        .subject = std::move(arguments.subject),
        .message = std::move(arguments.message),
    });
    if (!response) return propagate(response);
    return terminal::print(fmt::format("Contact message sent successfully!\nMessage: {}\n",
                                       terminal::outside_text(response->message, terminal::Stream::Output)));
}

}  // namespace quillbox::commands
