/*
 * Flips SQLite's per-connection trigger switch off when a guard is made and on when it is
 * destroyed; a failure to switch off reaches the caller, one to switch on is only logged.
 */
#include "core/db/triggers.hpp"

#include <sqlite3.h>

#include <spdlog/spdlog.h>

#include "core/db/sqlite.hpp"

namespace quorvella_core::db {

namespace {

int set_triggers(const Connection& c, bool on) {
  int now = -1;
  return sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now);
}

}  // namespace

Result<TriggersOff> TriggersOff::on(const Connection& c) {
  if (const int rc = set_triggers(c, false); rc != SQLITE_OK) return Error(c.error(rc));
  return TriggersOff(&c);
}

TriggersOff::~TriggersOff() {
  // A moved-from guard holds null and leaves the switch alone.
  if (c_ == nullptr) return;
  if (const int rc = set_triggers(*c_, true); rc != SQLITE_OK)
    spdlog::error("couldn't switch the database's triggers back on: {}", c_->error(rc).message);
}

}  // namespace quorvella_core::db
