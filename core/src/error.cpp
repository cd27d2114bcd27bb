#include "error.hpp"

#include <fmt/format.h>
#include <string_view>
#include <vector>

namespace quillbox {
namespace {

// Appends `message` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view message, std::size_t indent) {
    std::size_t start = 0;
    while (true) {
        const std::size_t newline = message.find('\n', start);
        out.append(message.substr(start, newline - start));
        out.push_back('\n');
        if (newline == std::string_view::npos) break;
        start = newline + 1;
        out.append(indent, ' ');
    }
}

}  // namespace

std::string format_error_report(const Error& error) {
    std::string out = "Error: ";
    append_indented(out, error.message(), 0);

    std::vector<const Error*> causes;
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) causes.push_back(cause);
    if (causes.empty()) return out;

    out.append("\nCaused by:\n");
    if (causes.size() == 1) {
        out.append(4, ' ');
        append_indented(out, causes.front()->message(), 4);
        return out;
    }
    for (std::size_t index = 0; index < causes.size(); ++index) {
        out.append(fmt::format("{:>5}: ", index));
        append_indented(out, causes[index]->message(), 7);
    }
    return out;
}

}  // namespace quillbox
