// Upgrading a version-19 database with 100,000 pictures and 50,000 messages to the current
// schema, the whole open (backup included) against the steps alone on a bare connection; then
// opening the upgraded database again, as every start does, against a bare open of the same five
// connections with the same pragmas.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/db/db.hpp"
#include "core/open/open.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
namespace qb = quorvella_bench;

// For results that carry no value. A failure is thrown and nothing in `main` catches it, so the
// process ends before a figure can be printed from a half-built or half-upgraded database.
void must(const quorvella_core::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

// Parents come before children, since the rows go in with foreign keys enforced, and one
// transaction holds them all. The ids are worked out so that the rows agree: image 42 belongs to
// run 42 / 4 = 10 with idx 42 % 4 = 2, and both it and run 10 fall to project 10 % 10 = 0 and
// scene scn_prj_0. A change to one formula has to be made in the others too. Hashes are 64 hex
// digits and differ from image to image, because i is multiplied by a constant. Steps go two to a
// turn: 1 and 2 to turn 1, 3 and 4 to turn 2.
constexpr const char* seed = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
SELECT 'prj_' || i, 'Film ' || i, 'film-' || i, '/films/film-' || i, '/films/film-' || i || '/context.md',
       '2024-01-01T00:00:00Z' FROM n;
INSERT INTO scenes (id, project_id, code, created_at, updated_at) SELECT 'scn_' || id, id, 'S01', 'x', 'x' FROM projects;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 24999)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT 'run_' || i, 'prj_' || (i % 10), 'model', 'a prompt of some length ' || i,
       '{"prompt":"a prompt","model_id":"model","aspect":"1:1","count":4,"references":[]}', 'done', 'user',
       strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + i, 'unixepoch'), 'x', 'scn_prj_' || (i % 10) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999),
     p(i, h, film) AS (SELECT i, printf('%064x', i * 2654435761), 'film-' || ((i / 4) % 10) FROM n)
INSERT INTO images (id, run_id, project_id, idx, path, thumb_path, w, h, hash, created_at, scene_id)
SELECT 'img_' || i, 'run_' || (i / 4), 'prj_' || ((i / 4) % 10), i % 4, '/films/' || film || '/images/' || h || '.png',
       '/films/' || film || '/thumbs/' || h || '.webp', 1024, 768, h, 'x', 'scn_prj_' || ((i / 4) % 10) FROM p;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO conversations (id, project_id, created_at, updated_at) SELECT 'conv_' || i, 'prj_' || (i % 10), 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)
INSERT INTO messages (id, conversation_id, role, blocks_json, created_at)
SELECT i, 'conv_' || (i % 100), CASE WHEN i % 2 THEN 'user' ELSE 'assistant' END,
       '[{"type":"text","text":"' || printf('%.*c', 150, 'x') || '"}]',
       strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + i, 'unixepoch') FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO chat_turns (id, conversation_id, after_message_id, started_at)
SELECT i, 'conv_' || (i % 100), i * 10 - 100 + (i % 100), 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO chat_steps (turn_id, icon, title, state, at) SELECT (i + 1) / 2, 'read', 'Read a file', 'done', 'x' FROM n;
COMMIT;
)sql";

// A version-19 database with the rows above.
fs::path fixture(const fs::path& dir) {
  const fs::path f = dir / "v19.db";
  auto c = db::Connection::open(f, db::OpenFlags::read_write_create);
  if (!c) throw std::runtime_error(c.error().to_string());
  must(c.value().exec("PRAGMA foreign_keys = ON"));
  // The steps are run one by one up to 19, because `migrate` would carry on to the current schema
  // and leave nothing to measure.
  for (int n = 1; n <= 19; ++n) must(db::run_step(c.value(), n));
  must(c.value().exec(seed));
  return f;
}

// A copy of `from` alone in a new folder `name` (a backup is written beside it).
fs::path fresh_copy(const fs::path& from, const fs::path& dir, const std::string& name) {
  // A folder left by an earlier call would make `copy_file` throw on the existing file; removing
  // one that isn't there does nothing.
  fs::remove_all(dir / name);
  fs::create_directories(dir / name);
  // Only the main file is copied, so `from` must be closed and complete in itself, without rows
  // still waiting in a WAL.
  fs::copy_file(from, dir / name / "quorvella.db");
  return dir / name / "quorvella.db";
}

// WAL mode stays in the file, but the other three settings last only as long as their connection,
// so a bare writer runs this again after opening.
constexpr const char* pragmas =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA checkpoint_fullfsync = ON; PRAGMA foreign_keys "
    "= ON;";

// The median of `runs` timed calls of `work(file)`, each on a fresh copy made untimed.
template <class F>
double median_on_copies(int runs, const fs::path& from, const fs::path& dir, F work) {
  // An upgrade changes its file, so a second call on the same copy would find no steps left to
  // run. Hence one copy and one timed call a round.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const fs::path file = fresh_copy(from, dir, "run");
    times.push_back(qb::median_ms(1, [&] { work(file); }));
    fs::remove_all(dir / "run");
  }
  // With 5 runs this takes index 2, the third smallest. An even count would give the upper of the
  // two middle times, and `runs` must be at least 1.
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const qb::Scratch scratch("migrate");
  const fs::path v19 = fixture(scratch.path());
  constexpr int runs = 5;

  // The account is closed when the lambda returns, so closing is part of the time, as it is for
  // the bare connection below.
  const double open = median_on_copies(runs, v19, scratch.path(), [](const fs::path& file) {
    auto opened = quorvella_core::open::open_account(file);
    if (!opened) throw std::runtime_error(opened.error().to_string());
  });
  const double steps = median_on_copies(runs, v19, scratch.path(), [](const fs::path& file) {
    auto c = db::Connection::open(file, db::OpenFlags::read_write_create).value();
    must(c.exec(pragmas));
    must(db::migrate(c));
  });
  qb::figure("opening a version-19 database with 100,000 pictures (backup, steps 20 on, every-open work, readers)",
             "the steps alone on a bare connection", {open, qb::peak_kib()}, {steps, qb::peak_kib()});

  // The same database upgraded once, then opened as every start opens it.
  const fs::path current = fresh_copy(v19, scratch.path(), "current");
  {
    // The account is closed at the end of this block, and the checkpoint first moves the upgrade's
    // pages into the main file and empties the WAL, so the timed opens don't pay for the upgrade's
    // leftovers.
    auto opened = quorvella_core::open::open_account(current);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    must(opened.value().conn()->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  constexpr int opens = 41;
  auto reopen = [&] {
    auto opened = quorvella_core::open::open_account(current);
    if (!opened) throw std::runtime_error(opened.error().to_string());
  };
  // One writer and four read-only connections, all open together because the vector keeps the
  // readers. Locals go in reverse order, so the readers close first and the writer, which is able
  // to checkpoint, closes last.
  auto bare = [&] {
    auto w = db::Connection::open(current, db::OpenFlags::read_write_create).value();
    must(w.busy_timeout(std::chrono::seconds(5)));
    // Opening a SQLite file reads next to nothing by itself; this query makes the connection go to
    // the database.
    if (!w.query_value<std::int64_t>("PRAGMA user_version")) throw std::runtime_error("user_version");
    must(w.exec(pragmas));
    std::vector<db::Connection> readers;
    for (int i = 0; i < 4; ++i) {
      auto r = db::Connection::open(current, db::OpenFlags::read_only).value();
      must(r.busy_timeout(std::chrono::seconds(5)));
      must(r.exec("PRAGMA query_only = ON"));
      readers.push_back(std::move(r));
    }
  };
  // One untimed call of each, so that the side timed first doesn't bear the cost of a cold cache.
  reopen();
  bare();
  const double ours = qb::median_ms(opens, reopen);
  const double reference = qb::median_ms(opens, bare);
  std::printf("goal: at most 1.5x\n");
  qb::figure("Opening the current database with 100,000 pictures",
             "five bare connections with the same pragmas", {ours, qb::peak_kib()}, {reference, qb::peak_kib()});
  return 0;
}
