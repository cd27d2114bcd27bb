#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <vector>

#include "utf8.hpp"

namespace quillbox {
namespace {

// Exposes the usage line so usage errors can show the one of the (sub)command that failed.
class Formatter : public CLI::Formatter {
public:
    using CLI::Formatter::make_usage;
};

// Strict decimal conversion for the integer options: no sign but '-', no spaces, no hex, within range.
template <typename Integer>
std::string check_decimal(const std::string& text) {
    Integer value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error == std::errc() && stop == end) return {};
    return fmt::format("invalid value '{}': expected a whole number from {} to {}", text,
                       std::numeric_limits<Integer>::min(), std::numeric_limits<Integer>::max());
}

template <typename Integer>
std::optional<Integer> to_integer(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    Integer value{};
    std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

CLI::Validator decimal_validator(std::string description, std::string (*check)(const std::string&)) {
    return CLI::Validator([check](std::string& text) { return check(text); }, std::move(description));
}

// Shows an option as its flags and value name, with its default at the end of its help text.
CLI::Option* describe(CLI::Option* option, const std::string& value_name, std::string_view default_value = {}) {
    option->type_name(value_name);
    option->option_text(value_name);
    if (!default_value.empty()) {
        option->default_val(std::string(default_value));
        option->description(fmt::format("{} [default: {}]", option->get_description(), default_value));
    }
    return option;
}

// A required option; the help shows it as such, since its option text replaces CLI11's own marker.
CLI::Option* required(CLI::Option* option) {
    option->option_text(option->get_option_text() + " REQUIRED");
    return option->required();
}

// Each subcommand also accepts --server, so the option works before and after the subcommand name.
CLI::Option* add_server_option(CLI::App& app, std::optional<std::string>& server) {
    CLI::Option* option = describe(app.add_option("--server", server, "Server URL"), "SERVER");
    return option->description(fmt::format("Server URL [default: {}]", kDefaultServerUrl));
}

std::string program_name(int argc, const char* const* argv) {
    if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "quillbox";
    return std::filesystem::path(argv[0]).filename().string();
}

std::string note_url_example(std::string_view fragment) {
    return fmt::format("{}/view/abc123#{}", kDefaultServerUrl, fragment);
}

// The grammar, bound to the values it fills in.
struct Grammar {
    CLI::App app{"CLI for Quillbox - Share encrypted notes"};
    std::shared_ptr<Formatter> formatter = std::make_shared<Formatter>();

    std::optional<std::string> server;
    std::optional<std::string> subcommand_server;

    Create create;
    std::optional<std::string> expires_text;
    std::optional<std::string> max_views_text;
    View view;
    Report report;
    Delete remove;
    Contact contact;
    std::optional<std::string> help_topic;

    CLI::App* create_command = nullptr;
    CLI::App* view_command = nullptr;
    CLI::App* report_command = nullptr;
    CLI::App* delete_command = nullptr;
    CLI::App* contact_command = nullptr;
    CLI::App* help_command = nullptr;

    explicit Grammar(std::string name) {
        app.name(std::move(name));
        app.formatter(formatter);
        // The version line names the program, whatever name it was started under.
        app.set_version_flag("-V,--version", fmt::format("quillbox {}", kVersion), "Print version");
        app.set_help_flag("-h,--help", "Print help");
        add_server_option(app, server);
        define_create();
        define_view();
        define_report();
        define_delete();
        define_contact();
        help_command = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        help_command->add_option("SUBCOMMAND", help_topic, "The subcommand whose help to print")->type_name("");
        app.require_subcommand(1, 1);
    }

    CLI::App* add_subcommand(std::string name, std::string description) {
        CLI::App* command = app.add_subcommand(std::move(name), std::move(description));
        command->set_help_flag("-h,--help", "Print help");
        add_server_option(*command, subcommand_server);
        return command;
    }

    void define_create() {
        create_command = add_subcommand("create", "Create a new encrypted note");
        CLI::App& c = *create_command;
        c.add_option("CONTENT", create.content, "Content to encrypt (reads from stdin if not provided)")->type_name("");
        describe(c.add_option("-f,--file", create.file, "Read content from file"), "FILE");
        describe(c.add_option("-t,--content-type", create.content_type, "Content type: markdown or plaintext"),
                 "CONTENT_TYPE", "markdown");
        describe(c.add_option("-e,--expires", expires_text, "Expiry in days (0 for never, 1, 3, 7, 30)"),
                 "EXPIRES", "7")
            ->check(decimal_validator("", check_decimal<std::uint32_t>));
        describe(c.add_option("-m,--max-views", max_views_text, "Max view count (0 for unlimited, 1, 3, 5)"),
                 "MAX_VIEWS", "0")
            ->check(decimal_validator("", check_decimal<std::int32_t>));
        describe(c.add_option("-p,--password", create.password, "Use a specific password instead of generating one"), "PASSWORD");
        describe(c.add_option("-o,--output", create.output, "Output format: text or json"),
                 "OUTPUT", "text");
    }

    void define_view() {
        view_command = add_subcommand("view", "View an encrypted note");
        CLI::App& c = *view_command;
        c.add_option("ID", view.id, fmt::format("Note ID or full URL (e.g., abc123 or {})", note_url_example("password")))
            ->type_name("")
            ->required();
        describe(c.add_option("-p,--password", view.password,
                     "Password to decrypt the note (optional if provided in URL fragment)"), "PASSWORD");
        describe(c.add_option("-o,--output", view.output, "Output decrypted content to file"), "OUTPUT");
    }

    void define_report() {
        report_command = add_subcommand("report", "Report abuse");
        CLI::App& c = *report_command;
        c.add_option("NOTE_IDS", report.note_ids,
                     fmt::format("Note IDs or URLs to report (e.g., abc123 or {})", note_url_example("password")))
            ->type_name("");
        required(describe(c.add_option("-r,--reason", report.reason, "Reason for the report"), "REASON"));
        describe(c.add_option("-d,--description", report.description, "Detailed description"), "DESCRIPTION");
        describe(c.add_option("-e,--email", report.email, "Your email (optional)"), "EMAIL");
        describe(c.add_option("-p,--password", report.password,
                     "Password to decrypt the note (highly recommended for verification)"), "PASSWORD");
    }

    void define_delete() {
        delete_command = add_subcommand("delete", "Delete a note using its deletion token");
        CLI::App& c = *delete_command;
        c.add_option("ID", remove.id,
                     fmt::format("Note ID or full URL (e.g., abc123 or {})", note_url_example("password||token")))
            ->type_name("")
            ->required();
        describe(c.add_option("-t,--token", remove.token, "Deletion token (obtained when the note was created)"), "TOKEN");
    }

    void define_contact() {
        contact_command = add_subcommand("contact", "Send a contact form message");
        CLI::App& c = *contact_command;
        required(describe(c.add_option("-n,--name", contact.name, "Your name"), "NAME"));
        required(describe(c.add_option("-e,--email", contact.email, "Your email"), "EMAIL"));
        required(describe(c.add_option("-s,--subject", contact.subject, "Subject"), "SUBJECT"));
        required(describe(c.add_option("-m,--message", contact.message, "Message"), "MESSAGE"));
    }

    // Walks the arguments as the grammar reads them, for two things CLI11 does its own way.
    // CLI11 takes everything after a short option's letter as its value, "=" included, while every
    // option here takes its value as the next argument or after "=": "-p=x" is rewritten into the
    // long form "--password=x" ("-px" and "-p x" stay as they are). And CLI11 reads a positional
    // value written as "[a,b]" as a list of two, while texts travel unchanged: the positional
    // values are kept as given, to replace what CLI11 made of them.
    struct Arguments {
        std::vector<std::string> texts;
        std::vector<std::string> positionals;
    };

    Arguments walk(int argc, const char* const* argv) {
        Arguments walked{std::vector<std::string>(argv, argv + argc), {}};
        CLI::App* command = &app;
        bool options_ended = false;
        for (std::size_t index = 1; index < walked.texts.size(); ++index) {
            std::string& argument = walked.texts[index];
            if (!options_ended && argument == "--") {
                options_ended = true;
            } else if (!options_ended && argument.starts_with("--")) {
                const std::size_t equals = argument.find('=');
                const CLI::Option* option = command->get_option_no_throw(argument.substr(0, equals));
                if (option == nullptr || !takes_value(*option)) continue;
                if (equals == std::string::npos) ++index;
                else if (equals + 1 == argument.size()) split_empty_value(walked.texts, index);
            } else if (!options_ended && argument.size() >= 2 && argument[0] == '-') {
                const CLI::Option* option = command->get_option_no_throw(argument.substr(0, 2));
                if (option == nullptr || !takes_value(*option)) continue;
                if (argument.size() == 2) ++index;
                else if (argument[2] != '=') continue;
                else if (argument.size() == 3) split_empty_value(walked.texts, index);
                else argument = fmt::format("--{}={}", option->get_lnames().front(), argument.substr(3));
            } else if (command == &app) {
                for (CLI::App* named : app.get_subcommands([&argument](CLI::App* c) { return c->get_name() == argument; })) {
                    command = named;
                }
            } else {
                walked.positionals.push_back(argument);
            }
        }
        return walked;
    }

    // CLI11 reads "--name=" as the option without its value and takes the next argument instead;
    // the empty value is given to it as an argument of its own.
    static void split_empty_value(std::vector<std::string>& texts, std::size_t& index) {
        std::string& argument = texts[index];
        argument.pop_back();
        texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::string());
        ++index;
    }

    static bool takes_value(const CLI::Option& option) { return option.get_type_size_max() > 0; }

    // The subcommand that was named on the command line, if any.
    CLI::App* chosen() const {
        const auto parsed = app.get_subcommands();
        return parsed.empty() ? nullptr : parsed.front();
    }

    std::string usage(const CLI::App& command) const {
        const std::string name =
            &command == &app ? app.get_name() : fmt::format("{} {}", app.get_name(), command.get_name());
        return formatter->make_usage(&command, name);
    }

    ParseExit usage_error(const CLI::App& command, std::string_view message) const {
        return {2, {}, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage(command))};
    }

    Cli to_cli() {
        std::string effective_server = subcommand_server.value_or(server.value_or(std::string(kDefaultServerUrl)));
        CLI::App* command = chosen();
        if (command == create_command) {
            create.expires = to_integer<std::uint32_t>(expires_text);
            create.max_views = to_integer<std::int32_t>(max_views_text);
            return {std::move(create), std::move(effective_server)};
        }
        if (command == view_command) return {std::move(view), std::move(effective_server)};
        if (command == report_command) return {std::move(report), std::move(effective_server)};
        if (command == delete_command) return {std::move(remove), std::move(effective_server)};
        return {std::move(contact), std::move(effective_server)};
    }

    // The report's note IDs as given, where CLI11 split a "[a,b]" among them. Where the walk and
    // CLI11 disagree on what the positional values were, CLI11's reading stands.
    void keep_note_ids_whole(const std::vector<std::string>& positionals) {
        if (chosen() != report_command) return;
        std::vector<std::string> as_cli11_splits;
        for (const std::string& value : positionals) {
            if (value.size() < 2 || value.front() != '[' || value.back() != ']') {
                as_cli11_splits.push_back(value);
                continue;
            }
            for (std::string& item : CLI::detail::split(value.substr(1, value.size() - 2), ',')) {
                if (!item.empty()) as_cli11_splits.push_back(std::move(item));
            }
        }
        if (as_cli11_splits == report.note_ids) report.note_ids = positionals;
    }

    // --server before and after the subcommand is the option given twice.
    std::optional<ParseExit> server_repeated() const {
        if (!server || !subcommand_server) return std::nullopt;
        return usage_error(*chosen(), "--server: At Most 1 required but received 2");
    }

    // No subcommand was chosen: either none was named or the first word named none of them.
    ParseExit missing_subcommand() const {
        for (const std::string& word : app.remaining()) {
            if (!word.starts_with('-')) return unknown_subcommand(word);
        }
        return usage_error(app, "a subcommand is required but one was not provided");
    }

    ParseExit unknown_subcommand(std::string_view name) const {
        return usage_error(app, fmt::format("the subcommand '{}' wasn't recognized", name));
    }

    ParseExit help_for_topic() const {
        // App::help() would describe the selected subcommand, which here is `help` itself.
        if (!help_topic) return {0, formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal), {}};
        for (const CLI::App* command : {create_command, view_command, report_command, delete_command,
                                        contact_command, help_command}) {
            if (command->get_name() == *help_topic) return {0, command->help(app.get_name()), {}};
        }
        return unknown_subcommand(*help_topic);
    }
};

bool arguments_are_utf8(int argc, const char* const* argv) {
    for (int index = 1; index < argc; ++index) {
        if (!validate_utf8(argv[index])) return false;
    }
    return true;
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv) {
    Grammar grammar(program_name(argc, argv));
    if (argc <= 1) return ParseExit{2, {}, grammar.app.help()};
    if (!arguments_are_utf8(argc, argv)) {
        return grammar.usage_error(grammar.app, "invalid UTF-8 was detected in one or more arguments");
    }

    const Grammar::Arguments arguments = grammar.walk(argc, argv);
    std::vector<const char*> argument_texts;
    for (const std::string& argument : arguments.texts) argument_texts.push_back(argument.c_str());
    try {
        grammar.app.parse(static_cast<int>(argument_texts.size()), argument_texts.data());
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, grammar.app.help(), {}};
    } catch (const CLI::CallForVersion& version) {
        return ParseExit{0, fmt::format("{}\n", version.what()), {}};
    } catch (const CLI::ParseError& error) {
        const CLI::App* command = grammar.chosen();
        if (command == nullptr && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
            return grammar.missing_subcommand();
        }
        return grammar.usage_error(command != nullptr ? *command : grammar.app, error.what());
    }

    if (grammar.chosen() == grammar.help_command) return grammar.help_for_topic();
    if (auto repeated = grammar.server_repeated()) return *std::move(repeated);
    grammar.keep_note_ids_whole(arguments.positionals);
    return grammar.to_cli();
}

}  // namespace quillbox
