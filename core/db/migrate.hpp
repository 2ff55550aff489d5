#pragma once
// Bringing a database up to the current schema, and the backup taken before an upgrade.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/db/sqlite.hpp"

namespace quorvella_core::db {

// The schema version a database has after every step: the number of steps.
std::int64_t current_version();

// `PRAGMA user_version`.
Result<std::int64_t> user_version(const Connection& c);
Result<bool> has_table(const Connection& c, std::string_view table);
// Compares the column names exactly, letter case included.
Result<bool> has_column(const Connection& c, std::string_view table, std::string_view column);

// Applies every missing step, each in its own transaction followed by the foreign-key check.
// A failed step is rolled back; the steps before it stay committed.
Result<void> migrate(const Connection& c);
// Applies step n (1-based) on its own, as `migrate` does, with its failure in the user's words.
Result<void> run_step(const Connection& c, std::int64_t n);

// A compacted copy of the database in `folder`, named after the time and the old version;
// none when a backup of that version is already there.
Result<std::optional<std::filesystem::path>> backup(const Connection& c, const std::filesystem::path& folder,
                                                     std::int64_t version);
// Keeps the three newest backups.
void prune_backups(const std::filesystem::path& folder);

}  // namespace quorvella_core::db
