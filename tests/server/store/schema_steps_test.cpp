#include "schema_steps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillbox::server {
namespace {

struct StepsCase {
    std::string name;
    int recorded;
    int target;
    int newest;
    // The step that fails, if any.
    std::optional<int> failing_step;
    std::vector<int> expected_steps;
    // Empty: the upgrade succeeds.
    std::string expected_error;
    SchemaChanges changes = SchemaChanges::Made;
};

class SchemaSteps : public testing::TestWithParam<StepsCase> {};

TEST_P(SchemaSteps, AppliesTheMissingStepsInOrderOrSaysWhyNot) {
    const StepsCase& expected = GetParam();
    std::vector<int> applied;
    const auto upgraded =
        apply_schema_steps(expected.recorded, expected.target, expected.newest, expected.changes, [&](int step) -> Result<void> {
            applied.push_back(step);
            if (step == expected.failing_step) return fail("disk I/O error");
            return {};
        });
    EXPECT_EQ(applied, expected.expected_steps);
    if (expected.expected_error.empty()) {
        EXPECT_TRUE(upgraded.has_value()) << upgraded.error().message();
        return;
    }
    ASSERT_FALSE(upgraded.has_value());
    EXPECT_EQ(upgraded.error().message(), expected.expected_error);
    if (expected.failing_step) {
        ASSERT_NE(upgraded.error().cause(), nullptr);
        EXPECT_EQ(upgraded.error().cause()->message(), "disk I/O error");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schema, SchemaSteps,
    testing::Values(
        StepsCase{"NewDatabase", 0, 3, 3, std::nullopt, {0, 1, 2}, ""},
        StepsCase{"PreviousRelease", 2, 3, 3, std::nullopt, {2}, ""},
        StepsCase{"UpToDate", 3, 3, 3, std::nullopt, {}, ""},
        // A test's older target leaves a newer database as it is.
        StepsCase{"TargetBelowRecorded", 3, 1, 3, std::nullopt, {}, ""},
        StepsCase{"StepFails", 0, 3, 3, 1, {0, 1}, "Failed to upgrade the database to schema version 2"},
        StepsCase{"WrittenByANewerRelease", 4, 3, 3, std::nullopt, {},
                  "The database has schema version 4, newer than the 3 this quillbox-server knows; it was written by a "
                  "newer release"},
        // The admin commands: an older schema is left as it is.
        StepsCase{"OlderWhereChangesAreRefused", 2, 3, 3, std::nullopt, {},
                  "The database has schema version 2, older than the 3 of this quillbox-server, and admin commands "
                  "never change a schema: instances of an older release may still be running on it. Upgrade it by "
                  "starting the upgraded service on it, or with quillbox-server admin migrate once every instance is "
                  "stopped",
                  SchemaChanges::Refused},
        StepsCase{"UpToDateWhereChangesAreRefused", 3, 3, 3, std::nullopt, {}, "", SchemaChanges::Refused}),
    [](const testing::TestParamInfo<StepsCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace quillbox::server
