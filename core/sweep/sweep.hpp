#pragma once
// The start-up sweep: once per launch, before any engine exists, it removes temporary files of
// interrupted writes, stored files no row leads to any more, old events, rows deleted more
// than 30 days ago and films deleted more than 30 days ago. It errs on the side of keeping:
// anything a row could still lead to stays, nothing unused up to 14 days old goes, a film whose
// folder looks mostly unknown is left alone, and every removal asks the folder-keeping guard.
// It never fails as a whole: each step logs its own failure and the next step runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db/time.hpp"
#include "core/error/error.hpp"

struct stat;

namespace quorvella_core::db {
class Conn;
class Db;
}  // namespace quorvella_core::db

namespace quorvella_core::sweep {

// The report of one run; counters only grow.
struct Swept {
  // The folders of the long-deleted films purged this run, for the caller to move to the Trash.
  std::vector<std::filesystem::path> folders;
  std::uint64_t temp_files = 0;
  std::uint64_t unused_files = 0;  // with the files of removed variant folders
  std::uint64_t unused_bytes = 0;
  std::uint64_t variant_folders = 0;
  std::uint64_t old_events = 0;
  std::uint64_t old_scenes = 0;
  std::uint64_t old_rows = 0;
  bool stopped = false;  // the budget ran out before every film was swept
};

using Names = std::unordered_set<std::string>;

// What the database still uses, built once per run.
struct Keep {
  Names names;           // last path components of every referenced path, in NFC
  Names picture_hashes;  // of pictures and uploads, every row
  Names all_hashes;      // those and the videos'
};

using Time = std::chrono::steady_clock::time_point;

// The monotonic clock every deadline is read on; tests put their own.
using Clock = std::function<Time()>;
void set_clock(Clock clock);

// The whole run with the deadline the clock's reading plus `budget`.
Swept at_startup(const db::Db& db, const std::filesystem::path& backups, db::Instant now,
                 std::chrono::milliseconds budget);
Swept sweep(const db::Db& db, const std::filesystem::path& backups, db::Instant now, Time deadline);

// One film folder; false when the deadline came first (nothing it found unused is removed then).
bool project(const std::filesystem::path& folder, const Keep& keep, db::Instant now, Time deadline, Swept& report);

// The file names any row leads to, of all films.
Result<Names> referenced(const db::Conn& c);
// The first column of a statement without parameters, as text; NULL is an error.
Result<Names> hashes_of(const db::Conn& c, std::string_view sql);

// From the later of the entry's modification and status change to `now`; 0 for the future.
std::chrono::nanoseconds age(const struct stat& st, db::Instant now);

// Removes one file when the guard allows, counting it as temporary or as a stored file of
// `size` bytes; a refusal or failure is logged and counts nothing.
void remove(const std::filesystem::path& path, Swept& report, std::uint64_t size, bool temp);

}  // namespace quorvella_core::sweep
