// Purging 10,000 folders marked 40 days ago, each with a canvas, two cards and two notes, from
// ten local films that also hold 1,000 live folders, 20,000 runs, 50,000 pictures and 2,000
// videos, against the same purge without the indexes led by `scene_id`. Each run starts from a
// fresh copy of the seeded database.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/db/db.hpp"
#include "core/open/open.hpp"
#include "core/repo/purge.hpp"
#include "core/sync/origin.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
namespace purge = quorvella_core::repo::purge;

// Cards are selected from the canvases and notes from the cards, so these inserts must keep their
// order. Runs step through the folders by 7, which shares no factor with 11,000: runs 0 to 10,999
// reach each folder once and the rest begin again, so run_1 and run_11001 both land in scn_7. A
// picture follows its run: img_20001 is picture 1 of run_1, hence also in scn_7.
constexpr const char* seed = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
SELECT 'prj_' || i, 'Film ' || i, 'film-' || i, '/films/film-' || i, '/films/film-' || i || '/context.md', 'x' FROM n;
-- 10,000 marked folders (scenes, assets and variants) and 1,000 live scenes.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10999)
INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, deleted_at)
SELECT 'scn_' || i, 'prj_' || (i % 10), 'F' || i, 'x', 'x', CASE i % 3 WHEN 0 THEN 'scene' WHEN 1 THEN 'asset' ELSE 'variant' END,
       CASE WHEN i < 10000 THEN '2024-01-01T00:00:00.000000000Z' END FROM n;
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) SELECT 'cnv_' || id, project_id, id, 'x', 'x' FROM scenes;
INSERT INTO canvas_nodes (id, canvas_id, kind, created_at, updated_at)
SELECT 'nd_' || c.id || '_' || k.k, c.id, 'group', 'x', 'x' FROM canvases c, (SELECT 1 AS k UNION ALL SELECT 2) k;
INSERT INTO notes (id, project_id, canvas_id, node_id, x, y, text, author, created_at, updated_at)
SELECT 'nt_' || n.id, c.project_id, c.id, n.id, 0, 0, 'a note', 'me', 'x', 'x' FROM canvas_nodes n JOIN canvases c ON c.id = n.canvas_id;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT 'run_' || i, 'prj_' || (i % 10), 'm', 'p', '{}', 'done', 'user', 'x', 'x', 'scn_' || ((i * 7) % 11000) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, created_at, scene_id)
SELECT 'img_' || i, 'run_' || (i % 20000), 'prj_' || ((i % 20000) % 10), i / 20000, 64, 48, printf('%064x', i), 'png', 'x',
       'scn_' || (((i % 20000) * 7) % 11000) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO videos (id, run_id, project_id, scene_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, created_at)
SELECT 'vid_' || i, 'run_' || i, 'prj_' || (i % 10), 'scn_' || ((i * 7) % 11000), i, 64, 48, 1000, 24, 1, 1, printf('%064x', i), 'x' FROM n;
COMMIT;
)sql";

// Built on the first call and kept until the program ends, so the seed and the copies share one
// directory.
const quorvella_bench::Scratch& folder() {
  static const quorvella_bench::Scratch dir("purge");
  return dir;
}

// The seeded database, made once and then copied for every run.
const fs::path& seeded() {
  // The static's initializer runs on the first call. If it throws, `file` stays uninitialized and
  // a later call starts over, which is why the directory is cleared before it is made.
  static const fs::path file = [] {
    const fs::path dir = folder().path() / "seed";
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      // The inner block ends the handle's life before the path is handed out for copying.
      const db::Db d = quorvella_bench::seeded_db(dir / "quorvella.db", seed);
      // Later runs copy just `quorvella.db`. Rows still sitting in the write-ahead log beside it
      // would be missing from the copies, so the checkpoint moves them into the main file first.
      if (auto c = d.conn()->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !c)
        throw std::runtime_error(c.error().to_string());
    }
    return dir / "quorvella.db";
  }();
  return file;
}

// One purge on a fresh copy, in milliseconds; `without_indexes` drops the indexes led by
// `scene_id` first, as databases were before they were installed at open.
double purge_once(bool without_indexes) {
  // Gives each call a directory of its own, run-0 to run-3 in this program. `copy_file` without
  // options fails when its target exists, so a name must not come back.
  static int round = 0;
  const fs::path dir = folder().path() / ("run-" + std::to_string(round++));
  fs::create_directories(dir);
  fs::copy_file(seeded(), dir / "quorvella.db");
  double ms = 0;
  {
    // Seeding, copying, opening and dropping indexes all happen before the clock starts.
    auto opened = quorvella_core::open::open_account(dir / "quorvella.db");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    const db::Db& d = opened.value();
    if (without_indexes) {
      // Must follow the open, which would otherwise put the indexes back. There is no IF EXISTS,
      // so a renamed index stops the bench instead of letting the reference run with it in place.
      auto dropped = d.conn()->exec(
          "DROP INDEX canvases_scene_only; DROP INDEX runs_scene_only; DROP INDEX videos_scene_only;");
      if (!dropped) throw std::runtime_error(dropped.error().to_string());
    }
    // One round, because a purge uses up its folders: a second on the same copy would not find the
    // 10,000 again and the check below would throw.
    ms = quorvella_bench::median_ms(1, [&] {
      auto done = quorvella_core::sync::as_origin(quorvella_core::sync::system, [&] {
        return purge::purge(d, purge::Before{"2024-02-01T00:00:00.000000000Z"});
      });
      // The seeded marks of 1 January fall before the cutoff of 1 February, and the 1,000 live
      // folders carry no mark. Any other count means the time measured belongs to different work.
      if (!done || done.value().folders != 10000) throw std::runtime_error("purge failed");
    });
  }
  // Comes after the block above, so the database handle is gone before its files are deleted.
  fs::remove_all(dir);
  return ms;
}

}  // namespace

int main() {
  namespace qb = quorvella_bench;
  std::vector<double> ours;
  // With three sorted times, `ours[1]` below is the median: 5, 4 and 9 sort to 4, 5, 9 and give 5.
  for (int i = 0; i < 3; ++i) ours.push_back(purge_once(false));
  std::sort(ours.begin(), ours.end());
  // The reference takes about half a minute: once.
  const double reference = purge_once(true);
  // The goal is printed for the reader and not enforced; a slow purge still returns 0.
  std::printf("goal: at most 1/10 of the reference\n");
  qb::figure("purge of 10,000 folders", "the same without the indexes led by scene_id", {ours[1], qb::peak_kib()},
             {reference, qb::peak_kib()});
  return 0;
}
