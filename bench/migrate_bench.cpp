// Upgrading a version-19 database with 100,000 pictures and 50,000 messages to the current
// schema: the whole open (backup included) and the steps alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/db/db.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;

void must(const quorvella_core::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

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

// A version-19 database with the rows above, made once per process.
const fs::path& fixture() {
  static const fs::path file = [] {
    const fs::path dir = fs::temp_directory_path() / ("quorvella-migrate-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path f = dir / "v19.db";
    auto c = db::Connection::open(f, db::OpenFlags::read_write_create);
    if (!c) throw std::runtime_error(c.error().to_string());
    must(c.value().exec("PRAGMA foreign_keys = ON"));
    for (int n = 1; n <= 19; ++n) must(db::run_step(c.value(), n));
    must(c.value().exec(seed));
    return f;
  }();
  return file;
}

fs::path fresh_copy(const std::string& name) {
  const fs::path dir = fixture().parent_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(fixture(), dir / "quorvella.db");
  return dir / "quorvella.db";
}

// What the person waits for: backup, steps 20 to 37, every-open work, the readers.
void open_v19(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = fresh_copy("open");
    state.ResumeTiming();
    auto opened = db::Db::open(file);
    if (!opened) state.SkipWithError(opened.error().to_string().c_str());
  }
}
BENCHMARK(open_v19)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The steps alone, on a bare connection.
void steps_20_to_37(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = fresh_copy("steps");
    auto c = db::Connection::open(file, db::OpenFlags::read_write_create).value();
    must(c.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
    state.ResumeTiming();
    if (auto r = db::migrate(c); !r) state.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(steps_20_to_37)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
