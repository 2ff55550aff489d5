// Staging a film of 100,000 rows (scenes, runs and pictures) in a database of ten films, one
// run each: `rows::stage` (unsent entries dropped, rows read, then written parents first 400 a
// unit with a pause between units) against one INSERT … SELECT per table into the outbox with
// the same `json_object` columns in one unit of work. Beside it, the writer's longest hold: the
// longest another writer waited while the staging ran.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/bring/rows.hpp"
#include "core/db/tx.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"

namespace {

namespace db = quorvella_core::db;
namespace rows = quorvella_core::bring::rows;
namespace sync = quorvella_core::sync;
namespace qs = quorvella_schema;
using quorvella_bench::checked;
using quorvella_core::Result;

// Ten films of 1,000 scenes each besides the staged one: 20,000 scenes, 20,000 runs of them and
// 59,999 pictures of those runs (with the film, 100,000 rows).
const std::string seed = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
SELECT printf('prj_%02d', i), 'Film ' || i, printf('f%02d', i), '/f/' || i, '/f/' || i || '/context.md', 't' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8999)
INSERT INTO scenes (id, project_id, code, title, created_at, updated_at)
SELECT 'scn_o' || i, printf('prj_%02d', 1 + i % 9), 'S' || i, 'Another film', 't', 't' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO scenes (id, project_id, code, title, created_at, updated_at)
SELECT 'scn_' || i, 'prj_00', 'S' || i, 'A scene of some length', 't', 't' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT 'run_' || i, 'prj_00', 'model', 'A prompt of some length for the scene', '{"aspect":"16:9","count":3}',
       'done', 'user', 't', 't', 'scn_' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59998)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, scene_id, thumbhash)
SELECT 'img_' || i, 'run_' || (i / 3), 'prj_00', i % 3, 1024, 576, printf('%064x', i), 't', 'scn_' || (i / 3),
       randomblob(24) FROM n;
)sql";

// The reference: per table, the staging statement's columns over all the film's rows at once.
Result<std::int64_t> bulk(const db::Db& d) {
  return d.atomic([&](db::Tx& tx) -> Result<std::int64_t> {
    const db::Connection& c = tx.connection();
    BOOST_OUTCOME_TRY(sync::begin(c, sync::system, "bring_bulk"));
    std::int64_t n = 0;
    for (const qs::Synced& t : qs::tables()) {
      if (!t.in_project()) continue;
      BOOST_OUTCOME_TRY(auto one, rows::insert_sql(c, t));
      BOOST_OUTCOME_TRY(auto cols, sync::columns(c, t.name));
      BOOST_OUTCOME_TRY(auto film, sync::project_of(cols, t, "x"));
      const auto where = one.rfind(" WHERE x.rowid = ?1");
      const std::string all = one.substr(0, where) + fmt::format(" WHERE {} = ?2", film) +
                              (t.scope == qs::Scope::User ? " AND x.user_id = 'acc_a'" : "");
      BOOST_OUTCOME_TRY(int added, c.execute(all, nullptr, "prj_00"));
      n += added;
    }
    return n;
  });
}

// An empty outbox and an empty write-ahead log, so neither side pays for the other's checkpoint.
void clear(const db::Db& d) {
  checked([&] { return d.conn()->exec("DELETE FROM sync_outbox; PRAGMA wal_checkpoint(TRUNCATE);"); });
}

}  // namespace

int main() {
  quorvella_bench::Scratch scratch("bring-stage");
  db::Db d = quorvella_bench::seeded_db(scratch.path() / "quorvella.db", seed);

  clear(d);
  auto t0 = std::chrono::steady_clock::now();
  const auto ref_rows = checked([&] { return bulk(d); });
  const double ref_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  clear(d);

  std::int64_t staged = 0;
  double ours_ms = 0;
  const double hold_ms = quorvella_bench::writer_wait_ms(d, 1, [&] {
    const auto t = std::chrono::steady_clock::now();
    staged = checked([&] { return rows::stage(d, "prj_00", "acc_a", "bring_clm"); });
    ours_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  });
  if (staged != ref_rows || staged != 100'000)
    throw std::runtime_error(fmt::format("{} rows against {}", staged, ref_rows));

  const long peak = quorvella_bench::peak_kib();
  std::printf("goal: at most 3.0x\n");
  quorvella_bench::figure("stage of a 100,000-row film in a 10-film database",
                          "one INSERT ... SELECT per table, one unit", {ours_ms, peak}, {ref_ms, peak});
  std::printf("the writer's longest hold while staging: %.2f ms\n", hold_ms);
}
