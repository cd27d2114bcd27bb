// The create command's texts name its lifetimes and view limits literally; these cases tie each text
// and the command's check to the values the service allows.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <quillbox/app/note_choices.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "command_line.hpp"
#include "commands/create.hpp"
#include "crypto.hpp"

namespace quillbox {
namespace {

// Refuses connections on loopback: a create that passes its checks fails when it sends.
constexpr std::string_view kClosedServer = "http://127.0.0.1:9";

struct ChoiceCase {
    std::string_view name;
    // The spelling of "none" on the command line, first in each text.
    std::string_view zero_means;
    std::string help_format;
    std::string error_format;
    std::vector<std::int64_t> allowed;
    std::function<void(Create&, std::int64_t)> choose;
};

std::vector<ChoiceCase> choice_cases() {
    return {
        {"expiry days", "never", "Expiry in days (0 for {}, {})", "Invalid expiry days. Must be one of: 0 ({}), {}",
         {std::begin(models::allowed_expiry_days), std::end(models::allowed_expiry_days)},
         [](Create& create, std::int64_t days) { create.expires = static_cast<std::uint32_t>(days); }},
        {"view limits", "unlimited", "Max view count (0 for {}, {})", "Invalid max views. Must be one of: 0 ({}), {}",
         {std::begin(models::allowed_max_views), std::end(models::allowed_max_views)},
         [](Create& create, std::int64_t views) { create.max_views = static_cast<std::int32_t>(views); }},
    };
}

Result<void> create_with(const ChoiceCase& choice, std::int64_t value) {
    Create create;
    create.content = "note";
    create.content_type = "markdown";
    create.output = "text";
    choice.choose(create, value);
    return commands::execute(std::move(create), kClosedServer);
}

TEST(CreateChoices, HelpNamesZeroAndEveryAllowedValue) {
    const char* const argv[] = {"quillbox", "create", "--help"};
    const auto parsed = parse_command_line(3, argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
    const std::string& help = std::get<ParseExit>(parsed).standard_output;
    for (const auto& choice : choice_cases()) {
        const std::string expected =
            fmt::format(fmt::runtime(choice.help_format), choice.zero_means, fmt::join(choice.allowed, ", "));
        EXPECT_NE(help.find(expected), std::string::npos) << choice.name << ": no \"" << expected << "\" in\n" << help;
    }
}

TEST(CreateChoices, RefusesEveryOtherValueNamingZeroAndTheAllowedOnes) {
    for (const auto& choice : choice_cases()) {
        const std::string expected =
            fmt::format(fmt::runtime(choice.error_format), choice.zero_means, fmt::join(choice.allowed, ", "));
        for (std::int64_t value = 1; value <= choice.allowed.back() + 1; ++value) {
            if (std::ranges::find(choice.allowed, value) != choice.allowed.end()) continue;
            const auto created = create_with(choice, value);
            ASSERT_FALSE(created.has_value()) << choice.name << " " << value;
            EXPECT_EQ(created.error().message(), expected) << choice.name << " " << value;
        }
    }
}

TEST(CreateChoices, TakesZeroAndEveryAllowedValueAsFarAsTheService) {
    ASSERT_TRUE(crypto::initialise().has_value());
    for (const auto& choice : choice_cases()) {
        std::vector<std::int64_t> accepted{0};
        accepted.insert(accepted.end(), choice.allowed.begin(), choice.allowed.end());
        for (const std::int64_t value : accepted) {
            const auto created = create_with(choice, value);
            ASSERT_FALSE(created.has_value()) << choice.name << " " << value << " reached no service";
            EXPECT_EQ(created.error().message().find("Invalid"), std::string::npos)
                << choice.name << " " << value << ": " << created.error().message();
        }
    }
}

}  // namespace
}  // namespace quillbox
