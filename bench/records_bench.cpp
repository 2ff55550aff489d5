// A folder's video runs and the run lists on a film of 10,000 runs of 4 pictures each: half of
// the runs made a video (with a mark and a note), every other picture is liked. Each list is read
// with a fixed number of statements whatever its length; `scene_videos_per_run` reads each
// run's video and its marks and notes one run at a time, for comparison.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/db/db.hpp"
#include "core/repo/images.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/videos.hpp"

namespace {

namespace db = quorvella_core::db;
namespace images = quorvella_core::repo::images;
namespace runs = quorvella_core::repo::runs;
namespace videos = quorvella_core::repo::videos;

constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '/films/film', '/films/film/context.md', '2024-01-01T00:00:00.000000000Z');
INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_1', 'prj_1', 'S01', 'x', 'x');
-- Presses of four runs; even runs made a video.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id,
                  media, batch_id)
SELECT printf('run_%05d', i), 'prj_1', 'model', 'a prompt',
       '{"prompt":"a prompt","model_id":"model","aspect":"16:9","count":4,"references":[]}', 'done', 'user',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'x', 'scn_1',
       CASE WHEN i % 2 = 0 THEN 'video' ELSE 'image' END, 'b_' || (i / 4) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, liked_at, created_at, scene_id)
SELECT printf('img_%05d', i), printf('run_%05d', i / 4), 'prj_1', i % 4, 1024, 768, printf('%064x', i), 'png',
       i % 2, CASE WHEN i % 2 = 1 THEN 'x' END, 'x', 'scn_1' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 2 FROM n WHERE i < 9998)
INSERT INTO videos (id, run_id, project_id, scene_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, liked,
                    created_at)
SELECT printf('vid_%05d', i), printf('run_%05d', i), 'prj_1', 'scn_1', i / 2 + 1, 1280, 720, 5000, 24, 1, 1000,
       printf('%064x', i), i % 4 = 0, 'x' FROM n;
INSERT INTO video_marks (id, video_id, in_frame, out_frame, author, created_at, updated_at)
SELECT 'mark_' || id, id, 10, 20, 'Ada', 'x', 'x' FROM videos;
INSERT INTO video_notes (id, video_id, mark_id, frame, text, author, created_at, updated_at)
SELECT 'vnote_' || id, id, 'mark_' || id, 12, 'look here', 'Ada', 'x', 'x' FROM videos;
COMMIT;
)sql";

const db::Db& film_db() {
  static const quorvella_bench::Scratch dir("records");
  static const db::Db handle = quorvella_bench::seeded_db(dir.path() / "quorvella.db", seed);
  return handle;
}

template <class F>
void each(benchmark::State& state, F&& list) {
  const db::Db& d = film_db();
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = list(d);
    if (!r) throw std::runtime_error(r.error().to_string());
    n = r.value().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(n);
}

void scene_videos(benchmark::State& state) {
  each(state, [](const db::Db& d) { return videos::scene_videos(d, "prj_1", "scn_1", false); });
}
void scene_videos_liked(benchmark::State& state) {
  each(state, [](const db::Db& d) { return videos::scene_videos(d, "prj_1", "scn_1", true); });
}
void liked_runs(benchmark::State& state) {
  each(state, [](const db::Db& d) { return images::liked_runs(d, "prj_1"); });
}
void every_run(benchmark::State& state) {
  each(state, [](const db::Db& d) -> quorvella_core::Result<std::vector<runs::Run>> {
    BOOST_OUTCOME_TRY(auto ids, runs::first_texts(*d.conn(), "SELECT id FROM runs ORDER BY created_at DESC, id DESC"));
    return runs::readable_runs(d, ids, [](runs::Run&) {});
  });
}

// The same list with each run's video read, marked and counted by statements of its own.
void scene_videos_per_run(benchmark::State& state) {
  each(state, [](const db::Db& d) -> quorvella_core::Result<std::vector<videos::VideoRun>> {
    BOOST_OUTCOME_TRY(auto ids, runs::first_texts(*d.conn(),
                                                  "SELECT id FROM runs WHERE media = 'video' ORDER BY "
                                                  "created_at DESC, id DESC"));
    BOOST_OUTCOME_TRY(auto listed, runs::readable_runs(d, ids, [](runs::Run&) {}));
    std::vector<videos::VideoRun> out;
    auto w = d.conn();
    for (auto& r : listed) {
      BOOST_OUTCOME_TRY(auto v, videos::video_for_run(*w, r.id));
      if (v) {
        BOOST_OUTCOME_TRY(videos::dress(*w, std::span<videos::Video>(&*v, 1)));
      }
      out.push_back({std::move(r), std::move(v)});
    }
    return out;
  });
}

BENCHMARK(scene_videos)->Unit(benchmark::kMillisecond);
BENCHMARK(scene_videos_liked)->Unit(benchmark::kMillisecond);
BENCHMARK(scene_videos_per_run)->Unit(benchmark::kMillisecond);
BENCHMARK(liked_runs)->Unit(benchmark::kMillisecond);
BENCHMARK(every_run)->Unit(benchmark::kMillisecond);

}  // namespace
