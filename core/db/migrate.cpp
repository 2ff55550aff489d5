/*
 * Upgrades a database step by step, with user_version as the record of how far it has come.
 * migrate reads that number and hands the steps above it to run_step, which moves it in the same
 * transaction as the step's changes, so an interrupted upgrade resumes at the first step not
 * committed. Backups are separate: migrate doesn't take one, so a caller who wants the old data
 * kept calls backup first. A copy is written under a temporary name and renamed once it is whole.
 */
#include "core/db/migrate.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/db/steps.hpp"
#include "core/common/fsync.hpp"

namespace quorvella_core::db {

namespace fs = std::filesystem;

namespace {

// Only the very start of a script is tested for this text; further down it has no effect.
constexpr std::string_view fk_off_marker = "-- foreign_keys: off";

// The step after which no synced row may hold a full path any more.
constexpr std::int64_t paths_step = 25;

Result<void> set_version(const Connection& c, std::int64_t v) {
  return c.exec(fmt::format("PRAGMA user_version = {};", v));
}

// Rolls back what a failed step left open; a failing rollback changes nothing more.
void roll_back_if_open(const Connection& c) {
  // Autocommit is off only while a transaction is open, so after a step that was already rolled
  // back this does nothing.
  if (!c.autocommit()) (void)c.exec("ROLLBACK;");
}

// A project_files row counts once however many of its three paths start with a slash, and a NULL
// path doesn't count.
Result<std::int64_t> full_paths_left(const Connection& c) {
  return c.query_value<std::int64_t>(R"sql(
SELECT (SELECT COUNT(*) FROM project_files
        WHERE substr(rel_path, 1, 1) = '/' OR substr(rel_text_path, 1, 1) = '/' OR substr(rel_thumb_path, 1, 1) = '/')
     + (SELECT COUNT(*) FROM images WHERE instr(ext, '/') > 0)
     + (SELECT COUNT(*) FROM uploads WHERE instr(ext, '/') > 0)
     + (SELECT COUNT(*) FROM videos WHERE instr(ext, '/') > 0))sql");
}

// One step in one transaction; the version moves inside it.
Result<void> apply(const Connection& c, std::int64_t n, const std::string& script) {
  // A failing statement stops the script with the transaction still open; run_step rolls it back.
  BOOST_OUTCOME_TRY(c.exec("BEGIN;\n" + script));
  // The check reads the rows themselves, so it also finds what a step broke while enforcement was
  // off. It has to come before COMMIT, while the step can still be undone.
  BOOST_OUTCOME_TRY(auto broken, c.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_foreign_key_check"));
  if (broken > 0) {
    (void)c.exec("ROLLBACK;");
    return Error::other(fmt::format("migration {} left {} broken references", n, broken));
  }
  if (n == paths_step) {
    BOOST_OUTCOME_TRY(auto left, full_paths_left(c));
    if (left > 0) {
      (void)c.exec("ROLLBACK;");
      return Error::other(fmt::format("migration {}: a synced row still holds a full path ({})", n, left));
    }
  }
  // user_version is part of the database file and obeys the transaction, so schema and number are
  // committed together or not at all.
  return c.exec(fmt::format("PRAGMA user_version = {};\nCOMMIT;", n));
}

}  // namespace

std::int64_t current_version() { return static_cast<std::int64_t>(steps().size()); }

Result<std::int64_t> user_version(const Connection& c) { return c.query_value<std::int64_t>("PRAGMA user_version"); }

Result<bool> has_table(const Connection& c, std::string_view table) {
  return c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", table);
}

Result<bool> has_column(const Connection& c, std::string_view table, std::string_view column) {
  bool found = false;
  // A table that doesn't exist yields no rows, so the answer is false, not an error.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT name FROM pragma_table_info(?1)",
      [&](const Row& r) -> Result<void> {
        if (r.text(0) == column) found = true;
        return success();
      },
      table));
  return found;
}

Result<void> run_step(const Connection& c, std::int64_t n) {
  // n must lie between 1 and current_version(), as the index isn't checked, and c must have no
  // transaction open, or the step's BEGIN fails.
  const std::string& script = steps()[static_cast<std::size_t>(n - 1)];
  Result<void> outcome = success();
  if (script.starts_with(fk_off_marker)) {
    // Done before apply opens its transaction. With enforcement on, dropping a table first deletes
    // its rows, which can cascade into the tables that refer to it.
    BOOST_OUTCOME_TRY(c.exec("PRAGMA foreign_keys = OFF;"));
    outcome = apply(c, n, script);
    // The pragma does nothing inside a transaction, so end a failed one first.
    if (!outcome) roll_back_if_open(c);
    // This failure is returned ahead of the step's own outcome, because the connection would go on
    // without enforcement. A step that succeeded stays committed even then.
    if (auto on = c.exec("PRAGMA foreign_keys = ON;"); !on) return on;
  } else {
    outcome = apply(c, n, script);
  }
  if (outcome) return success();
  roll_back_if_open(c);
  return Error::other(fmt::format("Couldn't update your data to this version of Quorvella (step {} of {}: {}).", n,
                                  current_version(), outcome.error().to_string()));
}

Result<void> migrate(const Connection& c) {
  BOOST_OUTCOME_TRY(std::int64_t v, user_version(c));
  const std::int64_t last = current_version();
  // Databases that ran an earlier form of step 35 lack the agent's tables: run it again.
  if ((v == 35 || v == 36) && last >= 35) {
    BOOST_OUTCOME_TRY(bool agent, has_table(c, "agent_chat_state"));
    if (!agent) {
      // Index 34 is step 35. The version isn't touched, so the loop below goes on from 35 or 36 as
      // before.
      if (auto r = c.exec("BEGIN;\n" + steps()[34] + "\nCOMMIT;"); !r) {
        roll_back_if_open(c);
        return r;
      }
    }
  }
  // A negative version counts as 0. With v = 34 and last = 37 steps 35, 36 and 37 are taken; with
  // v above last none is, and the check after the loop reports the mismatch.
  for (std::int64_t n = std::max<std::int64_t>(v, 0) + 1; n <= last; ++n) {
    // Databases whose tables of steps 36 or 37 came another way only record the version.
    if (n == 36) {
      BOOST_OUTCOME_TRY(bool there, has_table(c, "notifications"));
      if (there) {
        BOOST_OUTCOME_TRY(set_version(c, 36));
        continue;
      }
    }
    if (n == 37) {
      BOOST_OUTCOME_TRY(bool there, has_column(c, "canvas_nodes", "approved_image_id"));
      if (there) {
        BOOST_OUTCOME_TRY(set_version(c, 37));
        continue;
      }
    }
    BOOST_OUTCOME_TRY(run_step(c, n));
  }
  BOOST_OUTCOME_TRY(std::int64_t reached, user_version(c));
  if (reached != last)
    return Error::other(fmt::format("Couldn't update your data to this version of Quorvella (it stopped at step {} of "
                                    "{}).",
                                    reached, last));
  return success();
}

// ---- backups ----

namespace {

constexpr std::string_view backup_prefix = "quorvella-";
constexpr std::string_view backup_suffix = ".db";
constexpr std::size_t backups_kept = 3;

// File names read as UTF-8 with invalid bytes replaced; only their ends matter here, so a
// plain byte test of the ASCII prefix and suffix gives the same answer.
bool is_backup_name(const std::string& name) {
  return name.starts_with(backup_prefix) && name.ends_with(backup_suffix);
}

std::string backup_time() {
  using namespace std::chrono;
  const auto t = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{t - day};
  // Fixed widths with the largest unit first make name order equal time order, which prune_backups
  // relies on: 09:05:02 and 45 ms ends in 090502-045.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

Error backup_failed(const Error& e) {
  return Error::other(fmt::format("Couldn't back up your data before updating it ({}). Nothing was changed.",
                                  e.source().value_or(e.to_string())));
}

Error io_failed(const std::error_code& ec, const std::string& what) {
  return Error(quorvella_base::IoError::from_errno(ec.value(), what));
}

// The names in `folder`; entries that cannot be read are skipped.
Result<std::vector<std::string>> list_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return io_failed(ec, "couldn't list " + folder.string());
  std::vector<std::string> names;
  // An error while walking ends the listing with the names read so far; only failing to open the
  // folder is reported.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

Result<void> sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(quorvella_base::IoError::from_errno(errno, "couldn't open " + path.string()));
  Result<void> r = common::sync(fd);
  ::close(fd);
  return r;
}

}  // namespace

Result<std::optional<fs::path>> backup(const Connection& c, const fs::path& folder, std::int64_t version) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return backup_failed(io_failed(ec, "couldn't create " + folder.string()));

  // The dash keeps versions apart: -v3.db is not an ending of a name in -v13.db.
  const std::string suffix = fmt::format("-v{}.db", version);
  auto names = list_names(folder);
  if (!names) return backup_failed(names.error());
  for (const std::string& n : names.value()) {
    // One backup per version is enough, so trying a failed upgrade again makes no second copy.
    if (n.starts_with(backup_prefix) && n.ends_with(suffix)) return std::optional<fs::path>{};
  }

  const std::string name = std::string(backup_prefix) + backup_time() + suffix;
  const fs::path final_path = folder / name;
  const fs::path tmp = folder / (name + ".tmp");  // "….db.tmp"
  // VACUUM INTO refuses a target that already has content, so a leftover of the same name must go
  // first.
  fs::remove(tmp, ec);

  auto copy = [&]() -> Result<void> {
    // VACUUM fails inside a transaction, so c must have none open.
    BOOST_OUTCOME_TRY(auto st, c.prepare("VACUUM INTO ?1"));
    BOOST_OUTCOME_TRY(st.bind(1, tmp.string()));
    BOOST_OUTCOME_TRY(st.run());
    // Synced before the rename, so that after a crash the final name doesn't stand for a
    // half-written copy.
    return sync_file(tmp);
  };
  if (auto r = copy(); !r) {
    fs::remove(tmp, ec);
    return backup_failed(r.error());
  }
  fs::rename(tmp, final_path, ec);
  if (ec) return backup_failed(io_failed(ec, "couldn't rename " + tmp.string()));

  // This makes the rename itself durable. The copy is complete by now, so a failure is only
  // logged.
  if (auto r = common::sync_dir(folder); !r) spdlog::warn("couldn't sync {}: {}", folder.string(), r.error());
  prune_backups(folder);
  spdlog::info("backed up the database (v{}) to {}", version, final_path.string());
  return std::optional<fs::path>(final_path);
}

void prune_backups(const fs::path& folder) {
  auto names = list_names(folder);
  if (!names) return;
  std::vector<std::string> found;
  for (std::string& n : names.value()) {
    if (is_backup_name(n)) found.push_back(std::move(n));
  }
  if (found.size() <= backups_kept) return;
  std::sort(found.begin(), found.end());
  const std::size_t drop = found.size() - backups_kept;
  // Names are sorted oldest first: with five found, drop is 2 and indexes 1 and 0 are removed.
  for (std::size_t i = drop; i-- > 0;) {
    const fs::path p = folder / found[i];
    std::error_code ec;
    // False without an error means the file was already gone, which needs no warning.
    if (!fs::remove(p, ec) && ec) {
      spdlog::warn("couldn't remove the old backup {}: {}", p.string(), io_failed(ec, "").to_string());
    }
  }
}

}  // namespace quorvella_core::db
