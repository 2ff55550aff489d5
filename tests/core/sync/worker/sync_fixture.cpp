/*
 * Seeds a small database and gives sync tests ways to write and read its outbox. The constructor
 * fills the tables through pulled, so a test starts with no changes waiting. put then adds outbox
 * rows by hand, and in_batch lists them as the code under test left them.
 */
#include "tests/core/sync/worker/sync_fixture.hpp"

#include <fmt/format.h>

namespace quorvella_test {

namespace sync = quorvella_core::sync;

SyncDb::SyncDb() : d(open_db(dir / "quorvella.db")) {
  pulled(
      "INSERT INTO settings (key, value) VALUES ('user_id', 'user-1');"
      "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
      "('prj_a', 'A', 'a', '/films/a', '/films/a/context.md', 't0', 'user-1', 'owner'),"
      "('prj_o', 'O', 'o', '/films/o', '/films/o/context.md', 't0', 'user-2', 'owner'),"
      "('prj_l', 'L', 'l', '/films/l', '/films/l/context.md', 't0', NULL, NULL);"
      "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_a', 'prj_a', 'S04B', 't0', 't0');");
}

void SyncDb::pulled(const std::string& sql) const {
  sync::as_origin(sync::pull, [&] { exec(*d.conn(), sql); });
}

std::int64_t SyncDb::put(const std::string& tbl, const std::string& row_id, const std::string& op,
                         const std::optional<std::string>& changed, const std::optional<std::string>& project) const {
  // The connection is kept for both calls, because SQLite remembers the last inserted rowid per
  // connection.
  auto w = d.conn();
  auto done = w->execute(
      "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at, project_id) "
      "VALUES ('mut_t', 'you', ?1, ?2, ?3, ?4, 't', ?5)",
      tbl, row_id, op, changed, project);
  if (!done) throw std::runtime_error(done.error().to_string());
  return w->last_insert_rowid();
}

std::string SyncDb::in_batch(const std::string& batch) const {
  // LIKE doesn't match NULL, so a row without a batch is left out even when the pattern is "%".
  return rows(*d.read(), fmt::format("SELECT tbl, row_id FROM sync_outbox WHERE batch_id LIKE '{}' ORDER BY seq", batch));
}

}  // namespace quorvella_test
