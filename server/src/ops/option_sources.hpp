#pragma once

// Options from three places, in falling precedence: the command line, the environment
// (PREFIX + the long name upper-cased, dashes as underscores) and a configuration file of
// `long-name = value` lines. CLI11's own reading of both puts the file above the environment and
// names neither in its errors, so the layers are merged here, before CLI11 parses once.

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillbox::server {

// Looks up one environment variable; none when it is unset. An empty value counts as unset too.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
EnvironmentLookup process_environment();

// Whether `value`, given to the option `long_name` in the configuration file, is a secret (a password).
using SecretTest = std::function<bool(std::string_view long_name, std::string_view value)>;

struct OptionSources {
    // Put before the option's name to make its environment variable, e.g. "QUILLBOX_SERVER_".
    std::string environment_prefix;
    EnvironmentLookup environment;
    // The long name (without dashes) of the option, registered on the app like any other, that names
    // the configuration file; it can come from the command line or the environment, not from a file.
    std::string config_option;
    // Picks out the values that make the configuration file a secret; none: no value is one.
    SecretTest is_secret;
};

// "QUILLBOX_SERVER_" and "max-body" make "QUILLBOX_SERVER_MAX_BODY".
std::string environment_name(std::string_view prefix, std::string_view long_name);

// Parses `arguments` (without the program name) into `app`, filling every top-level option that the
// command line leaves out from the environment, and those still left out from the configuration file.
// A layer gives an option all of its values or none: a repeatable option from the command line is not
// added to by the environment. In the environment a repeatable option's values are separated by
// commas, and a flag takes true or false. A value from the environment or the file is checked like
// one from the command line, and its error names where it came from; a key in the file that names no
// option is an error. Errors about the file name it, the line and a known option's name, never what
// the line holds. With a help or version option on the command line neither layer is read.
//
// Yields the configuration file's path when a value in it is a secret, for exposure_warning.
// Throws what CLI::App::parse throws, CLI::ParseError, for CLI::App::exit to report.
std::optional<std::string> parse_with_sources(CLI::App& app, const std::vector<std::string>& arguments, const OptionSources& sources);

// A one-line warning when users other than the service's own may read `path`, a file holding a
// secret: anyone, or a group the process is not in. None when they may not, or the file is gone.
std::optional<std::string> exposure_warning(const std::string& path);

}  // namespace quillbox::server
