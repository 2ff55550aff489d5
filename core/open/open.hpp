#pragma once
// Opening an account's database as the program uses it: the database layer's writer and
// readers, brought up to the current schema, with everything built on the tables made again
// at every open (the capture triggers, the tombstone and path views, the kept folders, the
// canvases' cameras). Only here does opening meet the modules above the database.

#include <filesystem>
#include <string>

#include "core/db/db.hpp"

namespace quorvella_core::open {

// Opens the database file `file` ("quorvella.db" of a data folder): the writer, the backup
// (into "backups" beside the file) before an upgrade, the migration, what stands on the
// tables, then the four readers.
Result<db::Db> open_account(const std::filesystem::path& file);

// The one sentence the person sees for an error of `open_account`.
std::string open_failure(Error err);

}  // namespace quorvella_core::open
