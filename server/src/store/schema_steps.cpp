#include "schema_steps.hpp"

#include <fmt/format.h>

#include <utility>

namespace quillbox::server {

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
