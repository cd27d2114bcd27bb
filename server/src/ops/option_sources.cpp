#include "option_sources.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quillbox::server {
namespace {

// A configuration file is small; a larger one is most likely not a configuration file at all. CLI11
// splits a list's values in time quadratic in its length, so the bound also keeps that to a fraction
// of a second.
constexpr std::size_t kMaxConfigFileBytes = 64 * 1024;

// A repeatable option takes all its values from one layer. A file's values never appear in errors: it
// may hold passwords, or not be a configuration file at all (a mistyped --config /etc/shadow).
enum class Layer { environment, file };

// One option's values from the environment or the file.
struct LayerValues {
    CLI::Option* option = nullptr;
    std::vector<std::string> values;
    // Where each value came from, in words: "the environment variable X", "line 3 of the configuration file Y".
    std::vector<std::string> places;
    Layer layer = Layer::environment;
};

// One entry of the configuration file and the line it starts on.
struct FileEntry {
    std::size_t line = 0;
    CLI::ConfigItem item;
};

const std::string& long_name(const CLI::Option& option) { return option.get_lnames().front(); }

bool is_flag(const CLI::Option& option) { return option.get_expected_min() == 0; }

bool is_repeatable(const CLI::Option& option) { return option.get_items_expected_max() > 1; }

// Whether `token` names `option`: "--name", "--name=value", or "-x" and "-xvalue" for a short name.
bool names_option(const CLI::Option& option, std::string_view token) {
    if (token.starts_with("--")) return option.check_name(std::string(token.substr(0, token.find('='))));
    return token.size() >= 2 && token[0] == '-' && option.check_name(std::string(token.substr(0, 2)));
}

// The position of the first token that names `option`, before any "--" that ends the options.
std::optional<std::size_t> command_line_position(const CLI::Option& option, const std::vector<std::string>& arguments) {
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
    if (*position + 1 < arguments.size()) return arguments[*position + 1];
    return std::nullopt;
}

std::vector<std::string> split_values(const std::string& text) {
    std::vector<std::string> values;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        std::string value = text.substr(start, end - start);
        const auto first = value.find_first_not_of(" \t");
        if (first != std::string::npos) values.push_back(value.substr(first, value.find_last_not_of(" \t") - first + 1));
        start = end + 1;
    }
    return values;
}

// Runs the option's own checks and conversion on each of `layer`'s values, as parsing the command
// line would, so that an error can say where the value came from; the option is left as it was.
void check_values(const LayerValues& layer) {
    CLI::Option& option = *layer.option;
    if (!is_repeatable(option) && layer.values.size() > 1) {
        throw CLI::ValidationError(fmt::format("--{} takes one value, and {} gives another", long_name(option), layer.places[1]));
    }
    for (std::size_t index = 0; index < layer.values.size(); ++index) {
        try {
            const std::string& value = layer.values[index];
            option.add_result(is_flag(option) ? option.get_flag_value(long_name(option), value) : value);
            option.run_callback();
        } catch (const CLI::ParseError& error) {
            option.clear();
            throw CLI::ValidationError(layer.layer == Layer::environment ? fmt::format("In {}: {}", layer.places[index], error.what())
                                                      : fmt::format("Invalid value for --{} on {} (values from the file are never shown)",
                                                                    long_name(option), layer.places[index]));
        }
        option.clear();
    }
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Whether `line` opens a list that CLI11 goes on reading on the following lines (`name = [a,` without
// its `]`), so that those lines belong to the same entry.
bool opens_list(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#' || line.front() == ';' || (line.front() == '[' && line.back() == ']')) return false;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view value = trimmed(line.substr(equals + 1));
    value = trimmed(value.substr(0, value.find('#')));
    return value.size() > 1 && value.front() == '[' && value.back() != ']';
}

bool closes_list(std::string_view line) {
    line = trimmed(line);
    return !line.empty() && line.back() == ']';
}

// The file's text, read up to the size limit: a file in /proc may say it is empty and be any size.
std::string config_file_text(const std::string& path) {
    const std::string unreadable = fmt::format("The configuration file {} is not a readable file", path);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) throw CLI::FileError(unreadable);
    std::ifstream file(path, std::ios::binary);
    std::string text(kMaxConfigFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad() || (!file && !file.eof())) throw CLI::FileError(unreadable);
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxConfigFileBytes) {
        throw CLI::FileError(fmt::format("The configuration file {} is larger than {} bytes", path, kMaxConfigFileBytes));
    }
    return text;
}

// The file's entries as CLI11 reads them, each with its line number: CLI11 reads a whole file at once
// and keeps no line numbers, so it is given one entry's lines at a time.
std::vector<FileEntry> read_config_file(const std::string& path) {
    std::istringstream file(config_file_text(path));
    std::vector<FileEntry> entries;
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        const std::size_t first = number;
        std::string entry = line;
        for (bool open = opens_list(line); open && std::getline(file, line);) {
            ++number;
            entry.append("\n").append(line);
            open = !closes_list(line);
        }
        std::istringstream text(entry);
        for (CLI::ConfigItem& item : CLI::ConfigTOML().from_config(text)) entries.push_back({first, std::move(item)});
    }
    return entries;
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
            std::vector<std::string> values = is_repeatable(*option) ? split_values(*value) : std::vector{*value};
            const std::vector<std::string> places(values.size(), fmt::format("the environment variable {}", name));
            found_.push_back({option, std::move(values), places, Layer::environment});
        }
    }

    // Reads the file's values into the options still open; says whether any value in the file is a secret.
    bool read_file(const std::string& path) {
        bool holds_secret = false;
        for (const FileEntry& entry : read_config_file(path)) {
            const CLI::ConfigItem& item = entry.item;
            // Only a known option's name is ever quoted: the rest of a line may be anything.
            const std::string place = fmt::format("line {} of the configuration file {}", entry.line, path);
            if (!item.parents.empty()) throw CLI::ConfigError(fmt::format("Unknown section on {}", place));
            CLI::Option* option = app_.get_option_no_throw("--" + item.name);
            const bool known = option != nullptr && option != app_.get_help_ptr() && option != app_.get_help_all_ptr() &&
                               option != app_.get_version_ptr() && option->check_lname(item.name);
            if (!known) throw CLI::ConfigError(fmt::format("Unknown option on {}", place));
            if (item.name == sources_.config_option) throw CLI::ConfigError(fmt::format("\"{}\" cannot be set on {}", item.name, place));
            holds_secret = holds_secret || std::ranges::any_of(item.inputs, [&](const std::string& value) {
                return sources_.is_secret && sources_.is_secret(item.name, value);
            });
            if (std::ranges::find(open_, option) == open_.end()) continue;
            auto earlier = std::ranges::find(found_, option, &LayerValues::option);
            if (earlier == found_.end()) {
                found_.push_back({option, {}, {}, Layer::file});
                earlier = std::prev(found_.end());
            } else if (earlier->layer != Layer::file) {
                continue;
            }
            earlier->values.insert(earlier->values.end(), item.inputs.begin(), item.inputs.end());
            earlier->places.insert(earlier->places.end(), item.inputs.size(), place);
        }
        return holds_secret;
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
    return std::ranges::any_of(std::array{app.get_help_ptr(), app.get_help_all_ptr(), app.get_version_ptr()}, [&](const CLI::Option* option) {
        return option != nullptr && command_line_position(*option, arguments);
    });
}

// Whether the process runs with group `group`, effective or supplementary.
bool in_own_groups(gid_t group) {
    if (group == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int listed = ::getgroups(count, groups.data());
    return listed > 0 && std::ranges::find(groups.begin(), groups.begin() + listed, group) != groups.begin() + listed;
}

}  // namespace

EnvironmentLookup process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::string environment_name(std::string_view prefix, std::string_view long_name) {
    std::string name(prefix);
    for (const char character : long_name) {
        name.push_back(character == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(character))));
    }
    return name;
}

std::optional<std::string> parse_with_sources(CLI::App& app, const std::vector<std::string>& arguments, const OptionSources& sources) {
    std::vector<std::string> merged;
    std::optional<std::string> file_with_secrets;
    if (!asks_for_help_or_version(app, arguments)) {
        Layers layers(app, arguments, sources);
        layers.read_environment();
        const CLI::Option* config = app.get_option_no_throw("--" + sources.config_option);
        std::optional<std::string> config_path;
        if (config != nullptr) config_path = command_line_value(*config, arguments);
        if (!config_path) config_path = sources.environment(environment_name(sources.environment_prefix, sources.config_option));
        if (config_path && !config_path->empty() && layers.read_file(*config_path)) file_with_secrets = config_path;
        merged = layers.arguments();
    }
    merged.insert(merged.end(), arguments.begin(), arguments.end());
    // CLI11 takes its arguments last first.
    std::ranges::reverse(merged);
    app.parse(merged);
    return file_with_secrets;
}

std::optional<std::string> exposure_warning(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    const bool others_read = (status.st_mode & S_IROTH) != 0;
    const bool foreign_group_reads = (status.st_mode & S_IRGRP) != 0 && !in_own_groups(status.st_gid);
    if (!others_read && !foreign_group_reads) return std::nullopt;
    return fmt::format("Warning: the configuration file {} holds a secret and {} may read it: chmod 600 {}, or chmod 640 with "
                       "the service's group as the file's group",
                       path, others_read ? "every user" : "its group", path);
}

}  // namespace quillbox::server
