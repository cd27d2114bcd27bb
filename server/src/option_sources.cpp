/*
 * Merges option values from the environment and a configuration file into the argument list before
 * a single CLI11 parse. Layers first picks the named options the command line leaves out. It then
 * takes environment values for them, and file values for those the environment also left out. Each
 * collected layer is checked against its option and turned into "--name=value" arguments, which
 * are read ahead of the real ones. A help or version request skips both layers.
 */
#include "option_sources.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace quillbox::server {
namespace {

// One option's values from the environment or the file, and the words that name their origin.
struct LayerValues {
    CLI::Option* option = nullptr;
    std::vector<std::string> values;
    std::string origin;
};

// Callers pass only options with a long name: Layers keeps no others, and a file key must match
// one.
const std::string& long_name(const CLI::Option& option) { return option.get_lnames().front(); }

bool is_flag(const CLI::Option& option) { return option.get_expected_min() == 0; }

bool is_repeatable(const CLI::Option& option) { return option.get_items_expected_max() > 1; }

// Whether `token` names `option`: "--name", "--name=value", or "-x" and "-xvalue" for a short name.
bool names_option(const CLI::Option& option, std::string_view token) {
    // "--max-body=5" is checked as "--max-body" and "-m5" as "-m"; a lone "-" fails the size test.
    if (token.starts_with("--")) return option.check_name(std::string(token.substr(0, token.find('='))));
    return token.size() >= 2 && token[0] == '-' && option.check_name(std::string(token.substr(0, 2)));
}

// The position of the first token that names `option`, before any "--" that ends the options.
std::optional<std::size_t> command_line_position(const CLI::Option& option, const std::vector<std::string>& arguments) {
    // Stopping at "--" keeps a positional argument that looks like an option from counting as one.
    for (std::size_t index = 0; index < arguments.size() && arguments[index] != "--"; ++index) {
        if (names_option(option, arguments[index])) return index;
    }
    return std::nullopt;
}

// The value given to `option` on the command line, attached ("--name=value", "-xvalue") or following.
std::optional<std::string> command_line_value(const CLI::Option& option, const std::vector<std::string>& arguments) {
    const auto position = command_line_position(option, arguments);
    if (!position) return std::nullopt;
    const std::string& token = arguments[*position];
    if (token.starts_with("--")) {
        const auto equals = token.find('=');
        if (equals != std::string::npos) return token.substr(equals + 1);
    } else if (token.size() > 2) {
        return token.substr(2);
    }
    // Otherwise the value is the next token: "--config a.toml" gives "a.toml". The option as the
    // last token gives none.
    if (*position + 1 < arguments.size()) return arguments[*position + 1];
    return std::nullopt;
}

std::vector<std::string> split_values(const std::string& text) {
    std::vector<std::string> values;
    // "<=" lets the piece after the last comma be read. Pieces of only blanks are dropped, so " a,
    // b,,c " gives "a", "b" and "c", and an empty text gives nothing.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        std::string value = text.substr(start, end - start);
        const auto first = value.find_first_not_of(" \t");
        if (first != std::string::npos) values.push_back(value.substr(first, value.find_last_not_of(" \t") - first + 1));
        start = end + 1;
    }
    return values;
}

// Runs the option's own checks and conversion on `layer`'s values, as parsing the command line would,
// so that an error can say where the values came from; the option is left as it was.
void check_values(const LayerValues& layer) {
    CLI::Option& option = *layer.option;
    try {
        for (const std::string& value : layer.values) {
            // A flag's text goes through get_flag_value, so "true" or "false" becomes what the
            // flag would record on the command line.
            option.add_result(is_flag(option) ? option.get_flag_value(long_name(option), value) : value);
        }
        option.run_callback();
    } catch (const CLI::ParseError& error) {
        // Cleared on both paths, so the one real parse later starts with the option empty.
        option.clear();
        throw CLI::ValidationError(fmt::format("In {}: {}", layer.origin, error.what()));
    }
    option.clear();
}

std::vector<CLI::ConfigItem> read_config_file(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw CLI::FileError(fmt::format("The configuration file {} is not a readable file", path));
    }
    try {
        return CLI::ConfigTOML().from_file(path);
    } catch (const CLI::FileError&) {
        throw CLI::FileError(fmt::format("The configuration file {} is not a readable file", path));
    }
}

class Layers {
public:
    Layers(CLI::App& app, const std::vector<std::string>& arguments, const OptionSources& sources)
        : app_(app), sources_(sources) {
        // Every named top-level option the command line leaves out; help and version never come from elsewhere.
        open_ = app.get_options([&](CLI::Option* option) {
            return !option->get_lnames().empty() && option != app.get_help_ptr() && option != app.get_help_all_ptr() &&
                   option != app.get_version_ptr() && !command_line_position(*option, arguments);
        });
    }

    void read_environment() {
        for (CLI::Option* option : open_) {
            const std::string name = environment_name(sources_.environment_prefix, long_name(*option));
            auto value = sources_.environment(name);
            // Unset by an empty value, as in the shell's `NAME= command`.
            if (!value || value->empty()) continue;
            // Only a repeatable option is split; a single-valued option keeps "a,b" as one value.
            std::vector<std::string> values = is_repeatable(*option) ? split_values(*value) : std::vector{*value};
            found_.push_back({option, std::move(values), fmt::format("the environment variable {}", name)});
        }
    }

    void read_file(const std::string& path) {
        const std::string origin = fmt::format("the configuration file {}", path);
        for (const CLI::ConfigItem& item : read_config_file(path)) {
            if (!item.parents.empty()) {
                // Only top-level keys are read; any key under a section is refused.
                throw CLI::ConfigError(fmt::format("Unknown section [{}] in {}", fmt::join(item.parents, "."), origin));
            }
            CLI::Option* option = app_.get_option_no_throw("--" + item.name);
            // check_lname requires the key to be the option's own long name. Help and version
            // count as unknown, so a file cannot trigger them.
            const bool known = option != nullptr && option != app_.get_help_ptr() && option != app_.get_help_all_ptr() &&
                               option != app_.get_version_ptr() && option->check_lname(item.name);
            if (!known) throw CLI::ConfigError(fmt::format("Unknown option \"{}\" in {}", item.fullname(), origin));
            // Refused because the file's path has already been chosen by the time the file is
            // read.
            if (item.name == sources_.config_option) {
                throw CLI::ConfigError(fmt::format("\"{}\" cannot be set in {}", item.name, origin));
            }
            // Skipped only after the key is checked, so a bad key is reported even for an option
            // the command line gave.
            if (std::ranges::find(open_, option) == open_.end()) continue;
            auto earlier = std::ranges::find(found_, option, &LayerValues::option);
            if (earlier == found_.end()) {
                found_.push_back({option, item.inputs, origin});
            } else if (earlier->origin == origin) {
                earlier->values.insert(earlier->values.end(), item.inputs.begin(), item.inputs.end());
            }
        }
    }

    // The found values checked, as "--name=value" arguments.
    std::vector<std::string> arguments() const {
        std::vector<std::string> merged;
        for (const LayerValues& layer : found_) {
            check_values(layer);
            for (const std::string& value : layer.values) merged.push_back(fmt::format("--{}={}", long_name(*layer.option), value));
        }
        return merged;
    }

private:
    CLI::App& app_;
    const OptionSources& sources_;
    std::vector<CLI::Option*> open_;
    std::vector<LayerValues> found_;
};

bool asks_for_help_or_version(const CLI::App& app, const std::vector<std::string>& arguments) {
    // An app without help-all or version gives null for them, and the lambda skips null.
    return std::ranges::any_of(std::array{app.get_help_ptr(), app.get_help_all_ptr(), app.get_version_ptr()}, [&](const CLI::Option* option) {
        return option != nullptr && command_line_position(*option, arguments);
    });
}

}  // namespace

EnvironmentLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        // An empty value is returned as it is; Layers and parse_with_sources treat it as unset.
        return std::string(value);
    };
}

std::string environment_name(std::string_view prefix, std::string_view long_name) {
    std::string name(prefix);
    for (const char character : long_name) {
        // Cast to unsigned char because std::toupper is undefined for negative char values.
        name.push_back(character == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(character))));
    }
    return name;
}

void parse_with_sources(CLI::App& app, const std::vector<std::string>& arguments, const OptionSources& sources) {
    std::vector<std::string> merged;
    if (!asks_for_help_or_version(app, arguments)) {
        Layers layers(app, arguments, sources);
        layers.read_environment();
        const CLI::Option* config = app.get_option_no_throw("--" + sources.config_option);
        std::optional<std::string> config_path;
        // The command line's value comes first; when it yields none, the environment's is used.
        if (config != nullptr) config_path = command_line_value(*config, arguments);
        if (!config_path) config_path = sources.environment(environment_name(sources.environment_prefix, sources.config_option));
        // An empty path reads no file. A path from the environment also reaches the app through
        // read_environment when the option is registered and absent from the command line.
        if (config_path && !config_path->empty()) layers.read_file(*config_path);
        merged = layers.arguments();
    }
    // The layer arguments end up read before the real ones, so a "--" among the real arguments
    // cannot turn them into positionals.
    merged.insert(merged.end(), arguments.begin(), arguments.end());
    // CLI11 takes its arguments last first.
    std::ranges::reverse(merged);
    app.parse(merged);
}

}  // namespace quillbox::server
