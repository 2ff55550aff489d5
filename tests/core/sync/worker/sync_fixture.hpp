#pragma once
// A database as the sync engine meets it: the signed-in person "user-1" with the film "prj_a"
// (scene "scn_a", code S04B), another account's film "prj_o" and a film only on this computer,
// "prj_l", all written under "pull" so the outbox starts empty.

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/db.hpp"
#include "core/sync/origin.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test {

struct SyncDb {
  SyncDb();

  // Runs `sql` on the writer under "pull".
  void pulled(const std::string& sql) const;
  // One outbox row as the capture would have left it; answers its seq.
  std::int64_t put(const std::string& tbl, const std::string& row_id, const std::string& op = "update",
                   const std::optional<std::string>& changed = std::string("{\"code\":\"S05\"}"),
                   const std::optional<std::string>& project = std::string("prj_a")) const;
  // "tbl|row_id" of every outbox row whose batch is `batch` (any batch: "%"), by seq.
  std::string in_batch(const std::string& batch = "%") const;
  std::string query(const std::string& sql) const { return rows(*d.read(), sql); }

  TempDir dir;
  quorvella_core::db::Db d;
};

// Runs `f(const db::Connection&)` in one unit of work under "pull" and commits it.
template <class F>
auto in_pull(const quorvella_core::db::Db& d, F&& f) {
  return quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    return d.atomic([&](quorvella_core::db::Tx& tx) { return f(tx.connection()); });
  });
}

}  // namespace quorvella_test
