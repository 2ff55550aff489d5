#pragma once
// The migration steps: one SQL script per schema version, step n at index n-1. A released step
// never changes; corrections are new steps. Scripts hold no transaction statements (the runner
// wraps each), and one that begins with "-- foreign_keys: off" runs with foreign keys off.

#include <span>
#include <string>

namespace quorvella_core::db {

std::span<const std::string> steps();

}  // namespace quorvella_core::db
