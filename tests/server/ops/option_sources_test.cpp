#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "option_sources.hpp"
#include "../../support/temporary_directory.hpp"

namespace quillbox::server {
namespace {

constexpr std::string_view kPrefix = "TEST_";

// What a parse set, with the defaults the options start from, and whether it found a secret in the file.
struct Parsed {
    std::string listen = "default";
    std::vector<std::string> proxies;
    bool verbose = false;
    std::string key;
    bool file_holds_secret = false;

    bool operator==(const Parsed&) const = default;
};

struct Sources {
    Sources(std::vector<std::string> given = {}, std::map<std::string, std::string> variables = {},
            std::optional<std::string> file_text = std::nullopt)
        : arguments(std::move(given)), environment(std::move(variables)), file(std::move(file_text)) {}

    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    // Written to a file named by TEST_CONFIG, unless the arguments or the environment name one.
    std::optional<std::string> file;
};

// An app with the kinds of option the service has: a checked value, a repeatable value, a flag, and a
// pair that need each other, of which --key is a secret. Yields what it parsed, or the error's text.
std::expected<Parsed, std::string> parse(Sources sources) {
    const test_support::TemporaryDirectory directory;
    if (sources.file) {
        const auto path = (directory.path() / "service.conf").string();
        std::ofstream(path) << *sources.file;
        sources.environment.try_emplace("TEST_CONFIG", path);
    }
    Parsed parsed;
    std::string config;
    std::string certificate;
    CLI::App app;
    app.set_version_flag("--version", "1");
    app.add_option("--listen", parsed.listen)->check([](const std::string& text) {
        // Quotes the value, as the service's own checks do.
        return text.starts_with("bad") ? "not an address: " + text : std::string();
    });
    app.add_option("--proxy", parsed.proxies);
    app.add_flag("--verbose", parsed.verbose);
    app.add_option("--config", config);
    auto* cert = app.add_option("--cert", certificate);
    auto* key = app.add_option("--key", parsed.key);
    cert->needs(key);
    key->needs(cert);
    const OptionSources layers{
        std::string(kPrefix),
        [&sources](const std::string& name) -> std::optional<std::string> {
            auto found = sources.environment.find(name);
            if (found == sources.environment.end()) return std::nullopt;
            return found->second;
        },
        "config",
        [](std::string_view name, std::string_view) { return name == "key"; }};
    try {
        parsed.file_holds_secret = parse_with_sources(app, sources.arguments, layers).has_value();
    } catch (const CLI::CallForHelp&) {
        return std::unexpected("help");
    } catch (const CLI::CallForVersion&) {
        return std::unexpected("version");
    } catch (const CLI::ParseError& error) {
        return std::unexpected(error.what());
    }
    return parsed;
}

struct PrecedenceCase {
    const char* name;
    Sources sources;
    Parsed expected;
};

class PrecedenceTest : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(PrecedenceTest, CommandLineThenEnvironmentThenFile) {
    auto parsed = parse(GetParam().sources);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, GetParam().expected);
}

Parsed listening(std::string listen) {
    Parsed parsed;
    parsed.listen = std::move(listen);
    return parsed;
}
Parsed proxies(std::vector<std::string> proxies) {
    Parsed parsed;
    parsed.proxies = std::move(proxies);
    return parsed;
}
Parsed verbose(bool on) {
    Parsed parsed;
    parsed.verbose = on;
    return parsed;
}
Parsed keyed(std::string key, bool from_file = false) {
    Parsed parsed;
    parsed.key = std::move(key);
    parsed.file_holds_secret = from_file;
    return parsed;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrecedenceTest,
    ::testing::Values(
        PrecedenceCase{"none", {}, listening("default")},
        PrecedenceCase{"command_line", {{"--listen", "cli"}}, listening("cli")},
        PrecedenceCase{"environment", {{}, {{"TEST_LISTEN", "env"}}}, listening("env")},
        PrecedenceCase{"file", {{}, {}, "listen = \"file\"\n"}, listening("file")},
        PrecedenceCase{"command_line_over_environment", {{"--listen=cli"}, {{"TEST_LISTEN", "env"}}}, listening("cli")},
        PrecedenceCase{"command_line_over_file", {{"--listen", "cli"}, {}, "listen = file\n"}, listening("cli")},
        PrecedenceCase{"environment_over_file", {{}, {{"TEST_LISTEN", "env"}}, "listen = file\n"}, listening("env")},
        PrecedenceCase{"command_line_over_both", {{"--listen", "cli"}, {{"TEST_LISTEN", "env"}}, "listen = file\n"},
                       listening("cli")},
        // An empty variable counts as unset, as in most shells' idiom VAR= command.
        PrecedenceCase{"empty_environment_is_unset", {{}, {{"TEST_LISTEN", ""}}, "listen = file\n"}, listening("file")},
        // A repeatable option takes all its values from one layer.
        PrecedenceCase{"repeated_on_command_line", {{"--proxy", "a", "--proxy", "b"}, {{"TEST_PROXY", "c,d"}}, "proxy = [\"e\"]\n"},
                       proxies({"a", "b"})},
        PrecedenceCase{"repeated_in_environment", {{}, {{"TEST_PROXY", "c, d"}}, "proxy = [\"e\", \"f\"]\n"}, proxies({"c", "d"})},
        PrecedenceCase{"repeated_in_file_as_list", {{}, {}, "proxy = [\"e\", \"f\"]\n"}, proxies({"e", "f"})},
        PrecedenceCase{"repeated_in_file_as_lines", {{}, {}, "proxy = e\nproxy = f\n"}, proxies({"e", "f"})},
        PrecedenceCase{"flag_in_file", {{}, {}, "verbose = true\n"}, verbose(true)},
        PrecedenceCase{"flag_bare_in_file", {{}, {}, "# comment\nverbose\n"}, verbose(true)},
        PrecedenceCase{"flag_off_in_environment_over_file", {{}, {{"TEST_VERBOSE", "false"}}, "verbose = true\n"}, verbose(false)},
        PrecedenceCase{"flag_on_command_line_over_environment", {{"--verbose"}, {{"TEST_VERBOSE", "false"}}}, verbose(true)},
        // Options that need each other may come from different layers.
        PrecedenceCase{"pair_across_layers", {{"--cert", "c"}, {{"TEST_KEY", "k"}}}, keyed("k")},
        // A secret in the file counts whether or not a layer above overrides it.
        PrecedenceCase{"secret_in_file", {{"--cert", "c"}, {}, "key = k\n"}, keyed("k", true)},
        PrecedenceCase{"secret_in_file_overridden", {{"--cert", "c", "--key", "cli"}, {}, "key = k\n"}, keyed("cli", true)},
        PrecedenceCase{"list_over_several_lines", {{}, {}, "proxy = [\"e\",\n  \"f\"]\nverbose\n"},
                       [] {
                           Parsed parsed = proxies({"e", "f"});
                           parsed.verbose = true;
                           return parsed;
                       }()}),
    [](const auto& test) { return std::string(test.param.name); });

struct ErrorCase {
    const char* name;
    Sources sources;
    // Parts the error must name.
    std::vector<std::string> mentions;
    // Parts it must never show: what a line of the file holds.
    std::vector<std::string> never = {};
};

class SourceErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SourceErrorTest, SaysWhereTheValueCameFrom) {
    auto parsed = parse(GetParam().sources);
    ASSERT_FALSE(parsed.has_value());
    for (const std::string& part : GetParam().mentions) EXPECT_NE(parsed.error().find(part), std::string::npos) << parsed.error();
    for (const std::string& part : GetParam().never) EXPECT_EQ(parsed.error().find(part), std::string::npos) << parsed.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceErrorTest,
    ::testing::Values(
        ErrorCase{"bad_value_in_environment", {{}, {{"TEST_LISTEN", "bad"}}}, {"environment variable TEST_LISTEN", "not an address"}},
        ErrorCase{"bad_value_in_file", {{}, {}, "# first\nlisten = bad-hunter2\n"},
                  {"--listen", "line 2 of the configuration file", "service.conf"}, {"hunter2"}},
        ErrorCase{"bad_flag_in_file", {{}, {}, "verbose = hunter2\n"}, {"--verbose", "line 1 of"}, {"hunter2"}},
        ErrorCase{"bad_flag_in_environment", {{}, {{"TEST_VERBOSE", "maybe"}}}, {"environment variable TEST_VERBOSE"}},
        ErrorCase{"two_values_for_one", {{}, {}, "listen = [\"a\", \"b\"]\n"}, {"--listen takes one value", "line 1 of"}},
        ErrorCase{"two_lines_for_one", {{}, {}, "listen = a\n\nlisten = b\n"}, {"--listen takes one value", "line 3 of"}},
        // Line numbers count every line of a list that goes on over several.
        ErrorCase{"line_after_a_long_list", {{}, {}, "proxy = [\"a\",\n\"b\",\n\"c\"]\nlisten = bad\n"}, {"line 4 of"}},
        ErrorCase{"unknown_key_in_file", {{}, {}, "listen = a\nlisten_on = hunter2\n"}, {"Unknown option on line 2", "service.conf"},
                  {"listen_on", "hunter2"}},
        ErrorCase{"section_in_file", {{}, {}, "[hunter2]\nlisten = a\n"}, {"Unknown section on line 1", "service.conf"}, {"hunter2"}},
        ErrorCase{"dotted_key_in_file", {{}, {}, "listen = a\npass.hunter2 = x\n"}, {"Unknown section on line 2"}, {"hunter2"}},
        ErrorCase{"config_in_file", {{}, {}, "config = other.conf\n"}, {"\"config\" cannot be set", "service.conf"}, {"other.conf"}},
        ErrorCase{"help_in_file", {{}, {}, "help = true\n"}, {"Unknown option on line 1"}},
        // A line that lost its equals sign would otherwise be quoted whole, a password with it.
        ErrorCase{"line_without_equals", {{}, {}, "listen = a\nkey hunter2\n"}, {"Unknown option on line 2"}, {"hunter2"}},
        // Not a configuration file at all, say a mistyped --config /etc/shadow.
        ErrorCase{"password_file", {{}, {}, "root:$6$salt$hunter2hash:19000:0:99999:7:::\n"}, {"line 1 of"}, {"hunter2", "root"}},
        ErrorCase{"binary_file", {{}, {}, std::string("\x7f" "ELF\0\x01hunter2\xff\n", 15)}, {"line 1 of"}, {"hunter2"}},
        ErrorCase{"missing_file", {{"--config", "/nonexistent/service.conf"}}, {"/nonexistent/service.conf"}},
        // The command line's file comes before the environment's (which names a good one here).
        ErrorCase{"file_on_command_line_first", {{"--config", "/nonexistent/cli.conf"}, {}, "listen = a\n"}, {"/nonexistent/cli.conf"}},
        ErrorCase{"file_from_environment_missing", {{}, {{"TEST_CONFIG", "/nonexistent/env.conf"}}}, {"/nonexistent/env.conf"}},
        // The layers do not hide CLI11's own checks.
        ErrorCase{"pair_incomplete", {{}, {{"TEST_CERT", "c"}}}, {"--key"}},
        ErrorCase{"bad_value_on_command_line", {{"--listen", "bad"}, {}, "listen = a\n"}, {"not an address"}},
        // Help and version win over any broken layer, as they do over a broken command line.
        ErrorCase{"help_despite_bad_environment", {{"--help"}, {{"TEST_LISTEN", "bad"}}, "nonsense = 1\n"}, {"help"}},
        ErrorCase{"version_despite_bad_file", {{"--version"}, {}, "nonsense = 1\n"}, {"version"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ConfigurationFile, TooLargeToBeOneIsRefusedUnread) {
    auto parsed = parse({{}, {}, std::string(64 * 1024 + 1, '#')});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find("larger than"), std::string::npos) << parsed.error();
}

// Modes against who may read: the owner alone, the owner's group when the service is in it, anyone.
TEST(ExposureWarning, WhenOthersOrAForeignGroupMayRead) {
    const test_support::TemporaryDirectory directory;
    const std::string path = (directory.path() / "service.conf").string();
    std::ofstream(path) << "key = k\n";
    struct Case {
        std::filesystem::perms mode;
        bool warned;
    };
    using enum std::filesystem::perms;
    for (const auto& [mode, warned] : {Case{owner_read | owner_write, false}, Case{owner_read, false},
                                       Case{owner_read | owner_write | group_read, false},
                                       Case{owner_read | owner_write | group_read | others_read, true}, Case{owner_read | others_read, true}}) {
        std::filesystem::permissions(path, mode);
        const auto warning = exposure_warning(path);
        ASSERT_EQ(warning.has_value(), warned) << static_cast<int>(mode);
        if (!warning) continue;
        EXPECT_EQ(warning->find('\n'), std::string::npos) << *warning;
        for (const std::string& part : {path, std::string("every user"), std::string("chmod 600"), std::string("640")}) {
            EXPECT_NE(warning->find(part), std::string::npos) << *warning;
        }
    }
    EXPECT_FALSE(exposure_warning(path + ".missing").has_value());
}

TEST(ExposureWarning, WhenAGroupTheServiceIsNotInMayRead) {
    const test_support::TemporaryDirectory directory;
    const std::string path = (directory.path() / "service.conf").string();
    std::ofstream(path) << "key = k\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    // The group "nogroup", which only the superuser may hand a file to.
    constexpr gid_t kForeignGroup = 65534;
    if (::chown(path.c_str(), static_cast<uid_t>(-1), kForeignGroup) != 0 || ::getegid() == kForeignGroup) {
        GTEST_SKIP() << "cannot give the file a group the process is not in";
    }
    const auto warning = exposure_warning(path);
    ASSERT_TRUE(warning.has_value());
    EXPECT_NE(warning->find("its group"), std::string::npos) << *warning;
}

TEST(EnvironmentName, UpperCaseWithUnderscores) {
    EXPECT_EQ(environment_name("QUILLBOX_SERVER_", "max-body"), "QUILLBOX_SERVER_MAX_BODY");
    EXPECT_EQ(environment_name("QUILLBOX_SERVER_", "db"), "QUILLBOX_SERVER_DB");
}

}  // namespace
}  // namespace quillbox::server
