#pragma once

// The command grammar of quillbox and the parsed command line it yields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillbox {

// Used when --server is absent; also quoted in help texts and in the messages that show an example URL.
inline constexpr std::string_view kDefaultServerUrl = "https://quillbox.app";
inline constexpr std::string_view kVersion = "0.1.0";

struct Create {
    std::optional<std::string> content;
    std::optional<std::string> file;
    std::string content_type;
    std::optional<std::uint32_t> expires;
    std::optional<std::int32_t> max_views;
    std::optional<std::string> password;
    std::string output;
};

struct View {
    std::string id;
    std::optional<std::string> password;
    std::optional<std::string> output;
};

struct Report {
    std::vector<std::string> note_ids;
    std::string reason;
    std::optional<std::string> description;
    std::optional<std::string> email;
    std::optional<std::string> password;
};

struct Delete {
    std::string id;
    std::optional<std::string> token;
};

struct Contact {
    std::string name;
    std::string email;
    std::string subject;
    std::string message;
};

using Commands = std::variant<Create, View, Report, Delete, Contact>;

struct Cli {
    Commands command;
    std::string server;
};

// What the process does when parsing ends without a command to run: help, version or a usage error.
struct ParseExit {
    int status = 0;
    std::string standard_output;
    std::string standard_error;
};

// Parses the process arguments (argv[0] names the program in usage lines).
std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv);

}  // namespace quillbox
