#include "schema_steps.hpp"

#include <fmt/format.h>

#include <utility>

namespace quillbox::server {

Result<void> apply_schema_steps(int recorded, int target, int newest, const std::function<Result<void>(int step)>& apply_step) {
    if (recorded > newest) {
        return fail(fmt::format("The database has schema version {}, newer than the {} this quillbox-server knows; "
                                "it was written by a newer release",
                                recorded, newest));
    }
    for (int step = recorded; step < target; ++step) {
        if (auto applied = apply_step(step); !applied) {
            return fail(fmt::format("Failed to upgrade the database to schema version {}", step + 1),
                        std::move(applied.error()));
        }
    }
    return {};
}

}  // namespace quillbox::server
