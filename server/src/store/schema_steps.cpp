#include "schema_steps.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace quillbox::server {
namespace {

// Whether a database recording `recorded` may be used by a build that knows `known`: a newer schema is
// always refused (this build cannot know what its tables mean), an older one when changes are refused.
Result<void> check_schema_version(int recorded, int known, SchemaChanges changes) {
    if (recorded > known) {
        return fail(fmt::format("The database has schema version {}, newer than the {} this quillbox-server knows; "
                                "it was written by a newer release",
                                recorded, known));
    }
    if (recorded < known && changes == SchemaChanges::Refused) {
        const std::string found = recorded == 0 ? std::string("has no quillbox-server schema yet")
                                                : fmt::format("has schema version {}, older than the {} of this quillbox-server", recorded, known);
        return fail(fmt::format("The database {}, and admin commands never change a schema: instances of an older "
                                "release may still be running on it. Upgrade it by starting the upgraded service on "
                                "it, or with quillbox-server admin migrate once every instance is stopped",
                                found));
    }
    return {};
}

}  // namespace

Result<void> apply_schema_steps(int recorded, int target, int newest, SchemaChanges changes,
                                const std::function<Result<void>(int step)>& apply_step) {
    if (auto usable = check_schema_version(recorded, newest, changes); !usable) return usable;
    for (int step = recorded; step < target; ++step) {
        if (auto applied = apply_step(step); !applied) {
            return fail(fmt::format("Failed to upgrade the database to schema version {}", step + 1),
                        std::move(applied.error()));
        }
    }
    return {};
}

}  // namespace quillbox::server
