/*
 * Readies the writer completely before `Db::adopt` takes it, so a step that fails returns its
 * error and no half-ready database. The order inside `prepare` matters: the version check and the
 * backup come before the schema changes, and the triggers and views go back on once the tables
 * have their final shape. `open_failure` then puts such an error into words.
 */
#include "core/open/open.hpp"

#include <sqlite3.h>

#include <optional>

#include "core/api/sentence.hpp"
#include "core/bring/keep.hpp"
#include "core/canvas/write.hpp"
#include "core/layout/paths.hpp"
#include "core/sync/capture.hpp"
#include "core/tombstone/views.hpp"

namespace quorvella_core::open {

namespace fs = std::filesystem;

namespace {

constexpr const char* newer_file =
    "Your Quorvella data was saved by a newer version of the app. Install the latest Quorvella to open it. "
    "Nothing was changed.";

// Brings the writer up to the current schema and makes again what stands on the tables.
Result<sync::Context> prepare(const db::Connection& w, const std::optional<fs::path>& backups) {
  BOOST_OUTCOME_TRY(std::int64_t v, db::user_version(w));
  const std::int64_t current = db::current_version();
  if (v > current) return Error::rejected(newer_file);

  BOOST_OUTCOME_TRY(db::set_writer_pragmas(w));

  // A version below 0 counts as 0, SQLite's value for a new file, which has nothing to back up. If
  // the current version is 7, a file at 5 is backed up, and files at 0 or 7 are not.
  const std::int64_t found = std::max<std::int64_t>(v, 0);
  if (backups && found != 0 && found != current) {
    BOOST_OUTCOME_TRY(db::backup(w, *backups, found));
  }

  BOOST_OUTCOME_TRY(sync::Context sync_context, sync::register_(w));

  // Nothing may refer to a table while the steps change it.
  if (v != current) {
    // All three are made again after `migrate`; when the version is already current they stay in
    // place.
    BOOST_OUTCOME_TRY(sync::drop_triggers(w));
    BOOST_OUTCOME_TRY(layout::drop_views(w));
    BOOST_OUTCOME_TRY(tombstone::drop_views(w));
  }
  BOOST_OUTCOME_TRY(db::migrate(w));

  // Both open their own unit of work; the path views need the caller's.
  BOOST_OUTCOME_TRY(sync::install_triggers(w));
  BOOST_OUTCOME_TRY(tombstone::install_views(w));
  BOOST_OUTCOME_TRY(w.atomic([](db::Tx& tx) { return layout::install_views(tx.connection()); }));
  bring::keep::load(w);
  // Comes after the migration, so it can count on the current tables.
  BOOST_OUTCOME_TRY(canvas::write::adopt_cameras(w));
  return sync_context;
}

}  // namespace

Result<db::Db> open_account(const fs::path& file) {
  BOOST_OUTCOME_TRY(auto writer, db::open_writer(file));
  std::optional<fs::path> backups;
  // "data/quorvella.db" gets "data/backups". A bare file name has no parent path and is opened
  // without a backup.
  if (file.has_parent_path()) backups = file.parent_path() / "backups";
  BOOST_OUTCOME_TRY(sync::Context sync_context, prepare(writer, backups));
  return db::Db::adopt(std::move(writer), std::move(sync_context), file);
}

std::string open_failure(Error err) {
  if (const auto* d = err.db()) {
    switch (d->code) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return "Another program is using your Quorvella data. Close it (or restart your computer) and open Quorvella "
               "again.";
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB: return "Your Quorvella data file is damaged and can't be read.";
      case SQLITE_CANTOPEN:
        return "Quorvella can't reach its data folder. Check that your disk is connected and has free space.";
      // Other database errors get the general sentence below, like errors that don't come from the
      // database.
      default: break;
    }
  }
  // `d` was taken from `err`, so `err` is moved only when the switch is done with it.
  return api::sentence_for(std::move(err));
}

}  // namespace quorvella_core::open
