#pragma once

// The upgrade both engines make of their schema at start-up: one step at a time from the version a
// database records, refusing a database that a newer release wrote.

#include <functional>

#include "error.hpp"

namespace quillbox::server {

// Runs `apply_step(step)` for each step from `recorded` up to `target` (step n leads to version n + 1),
// a failure named with the version it was to reach; fails before any step when `recorded` is above
// `newest`, the version this release knows.
Result<void> apply_schema_steps(int recorded, int target, int newest, const std::function<Result<void>(int step)>& apply_step);

}  // namespace quillbox::server
