// The home screen's cards of 1,000 films holding 50,000 pictures: the whole call, and how long
// it keeps the writer from other writes (the longest wait of a writer trying all the while).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/db/db.hpp"
#include "core/repo/projects.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
namespace projects = quorvella_core::repo::projects;

constexpr const char* seed = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
SELECT 'prj_' || i, 'Film ' || i, 'film-' || i, '/films/film-' || i, '/films/film-' || i || '/context.md',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch') FROM n;
INSERT INTO scenes (id, project_id, code, created_at, updated_at) SELECT 'scn_' || id, id, 'S01', 'x', 'x' FROM projects;
INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, position)
SELECT 'scn_c_' || id, id, 'Characters', 'x', 'x', 'character', 1 FROM projects;
-- Ten runs of five pictures per film; every tenth picture liked.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT 'run_' || i, 'prj_' || (i % 1000), 'model', 'a prompt', '{}', 'done', 'user',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'x', 'scn_prj_' || (i % 1000) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, liked_at, created_at, scene_id)
SELECT 'img_' || i, 'run_' || (i / 5), 'prj_' || ((i / 5) % 1000), i % 5, 1024, 768, printf('%064x', i), 'png',
       i % 10 = 0, CASE WHEN i % 10 = 0 THEN strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch') END,
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'scn_prj_' || ((i / 5) % 1000) FROM n;
COMMIT;
)sql";

const db::Db& film_db() {
  // Declared first, so it goes after the database that lives in it.
  static const quorvella_bench::Scratch dir("cards");
  static const db::Db handle = quorvella_bench::seeded_db(dir.path() / "quorvella.db", seed);
  return handle;
}

void project_cards(benchmark::State& state) {
  const db::Db& d = film_db();
  std::atomic<bool> stop = false;
  std::atomic<double> longest_wait_ms = 0;
  std::atomic<bool> measuring = false;
  std::atomic<long> rounds = 0;
  std::thread writer([&] {
    while (!stop) {
      const bool counted = measuring;
      const auto t0 = std::chrono::steady_clock::now();
      { auto w = d.conn(); }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (counted && ms > longest_wait_ms) longest_wait_ms = ms;
      ++rounds;
      std::this_thread::yield();
    }
  });
  double total_wait = 0;
  for (auto _ : state) {
    longest_wait_ms = 0;
    measuring = true;
    auto cards = projects::project_cards(d);
    measuring = false;
    // Let the writer finish the wait the call ended.
    for (const long seen = rounds; rounds < seen + 2;) std::this_thread::yield();
    if (!cards || cards.value().size() != 1000) state.SkipWithError("project_cards failed");
    benchmark::DoNotOptimize(cards);
    total_wait += longest_wait_ms;
  }
  stop = true;
  writer.join();
  state.counters["writer_held_ms"] = total_wait / static_cast<double>(state.iterations());
}
BENCHMARK(project_cards)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
