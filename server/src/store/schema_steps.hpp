#pragma once

// The upgrade both engines make of their schema: one step at a time from the version a database
// records, refusing a database that a newer release wrote (and an older one where changes are refused).

#include <functional>

#include "error.hpp"
#include "schema_version.hpp"

namespace quillbox::server {

// Runs `apply_step(step)` for each step from `recorded` up to `target` (step n leads to version n + 1),
// a failure named with the version it was to reach; fails before any step when the recorded version may
// not be used by this release, which knows `newest` (check_schema_version).
Result<void> apply_schema_steps(int recorded, int target, int newest, SchemaChanges changes,
                                const std::function<Result<void>(int step)>& apply_step);

}  // namespace quillbox::server
