// A folder's video runs and the run lists on a film of 10,000 runs of 4 pictures each: half of
// the runs made a video (with a mark and a note), every other picture is liked. Each list is read
// with a fixed number of statements whatever its length; the reference reads each run (and its
// video, marks and notes) with statements of its own. Then the marks and note counts of all the
// film's videos against two statements per video.
#include <benchmark/benchmark.h>

#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/db/db.hpp"
#include "core/reads/read.hpp"
#include "core/repo/images.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/videos.hpp"

namespace {

namespace db = quorvella_core::db;
namespace images = quorvella_core::repo::images;
namespace runs = quorvella_core::repo::runs;
namespace videos = quorvella_core::repo::videos;

// Worked through for one picture: img_00013 belongs to run_00003 (13 / 4) at idx 1 and is liked
// because 13 is odd. Each run therefore has two liked pictures, at idx 1 and 3, and belongs in the
// liked list. Videos exist for even runs, 5,000 in all, numbered by `seq` from 1; those whose
// number divides by 4 are liked, 2,500 of them. Run ids are zero-padded so that their text order
// is their numeric order.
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

// Statics are destroyed in reverse order, so `dir`, declared first, outlives the database stored
// in it.
const db::Db& film_db() {
  static const quorvella_bench::Scratch dir("records");
  static const db::Db handle = quorvella_bench::seeded_db(dir.path() / "quorvella.db", seed);
  return handle;
}

// Unwraps a result or throws its error, so a failed read ends the bench instead of being timed as
// a quick, empty list.
template <class T>
T must(quorvella_core::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// The runs of `ids`, each read by a call of its own.
std::vector<runs::Run> one_by_one(const db::Db& d, const std::vector<std::string>& ids,
                                  const std::function<void(runs::Run&)>& keep = [](runs::Run&) {}) {
  std::vector<runs::Run> out;
  for (const std::string& id : ids) {
    // The span covers the single string `id` without copying it. `keep` is passed on, so a caller
    // can trim each run as the list under test does.
    auto one = must(runs::readable_runs(d, std::span(&id, 1), keep));
    for (auto& r : one) out.push_back(std::move(r));
  }
  return out;
}

// The same list with each run's video read, marked and counted by statements of its own.
std::vector<videos::VideoRun> scene_videos_per_run(const db::Db& d) {
  // Needs no film, folder or hidden filter, because the seed holds one film with one scene and
  // hides nothing. Newest first, with the id settling ties.
  auto ids = must(runs::first_texts(*d.read(), "SELECT id FROM runs WHERE media = 'video' ORDER BY created_at DESC, id DESC"));
  std::vector<videos::VideoRun> out;
  for (auto& r : one_by_one(d, ids)) {
    auto w = d.read();
    auto v = must(videos::video_for_run(*w, r.id));
    // The span points into the optional itself, so marks and note count are written in place
    // before the video is moved into the list. A run without a video skips this and is listed with
    // an empty one.
    if (v) must(videos::dress(*w, std::span<videos::Video>(&*v, 1)));
    out.push_back({std::move(r), std::move(v)});
  }
  return out;
}

// Calls `list` once untimed, then times nine rounds. `rows` receives the length of the last list
// for the caller's label, so it must not be read before this returns.
template <class F>
quorvella_bench::Side side(F&& list, std::size_t& rows) {
  list();  // warm-up
  const double ms = quorvella_bench::median_ms(9, [&] { rows = list().size(); });
  return {ms, quorvella_bench::peak_kib()};
}

}  // namespace

int main() {
  namespace qb = quorvella_bench;
  const db::Db& d = film_db();
  std::size_t a = 0, b = 0;
  auto ours = side([&] { return must(videos::scene_videos(d, "prj_1", "scn_1", false)); }, a);
  auto ref = side([&] { return scene_videos_per_run(d); }, b);
  qb::figure(fmt::format("scene_videos ({} runs)", a), "statements per run", ours, ref);
  // `ref` is not measured again: it still holds the time for all 5,000 video runs, while this list
  // covers those with liked videos. The label says so, and the ratio has to be read with that in
  // mind.
  ours = side([&] { return must(videos::scene_videos(d, "prj_1", "scn_1", true)); }, a);
  qb::figure(fmt::format("scene_videos of liked videos ({} runs)", a), "statements per run, every video", ours, ref);

  ours = side([&] { return must(images::liked_runs(d, "prj_1")); }, a);
  ref = side(
      [&] {
        // The reference finds its ids with one statement, then reads the runs one at a time.
        auto ids = must(runs::first_texts(*d.read(),
                                          "SELECT r.id FROM runs r WHERE r.project_id = 'prj_1' AND r.hidden_at IS NULL "
                                          "AND EXISTS (SELECT 1 FROM images i WHERE i.run_id = r.id AND i.liked = 1 AND "
                                          "i.hidden_at IS NULL) ORDER BY r.created_at DESC, r.id DESC"));
        // Drops the pictures that are not liked, leaving two of each run's four, so both sides end
        // with the same content.
        return one_by_one(d, ids, [](runs::Run& run) {
          std::erase_if(run.images, [](const auto& i) { return !i.liked; });
        });
      },
      b);
  qb::figure(fmt::format("liked_runs ({} runs)", a), "statements per run", ours, ref);

  // Called inside both timed lambdas, so the cost of fetching the ids weighs on both sides and the
  // difference lies in reading the runs.
  const auto every = [&] {
    return must(runs::first_texts(*d.read(), "SELECT id FROM runs ORDER BY created_at DESC, id DESC"));
  };
  ours = side([&] { return must(runs::readable_runs(d, every(), [](runs::Run&) {})); }, a);
  ref = side([&] { return one_by_one(d, every()); }, b);
  qb::figure(fmt::format("every run ({} runs)", a), "statements per run", ours, ref);

  {
    // One read connection serves both sides, so taking it is not part of either time.
    auto r = d.read();
    // The rows are loaded before timing, leaving just the marks and note counts to be measured.
    auto all =
        must(quorvella_core::reads::all(*r, "SELECT * FROM videos_here WHERE project_id = 'prj_1'", videos::video_row));
    // A separate copy, so that each side fills its own videos and the results can be compared
    // afterwards.
    auto each = all;
    ours = side(
        [&] {
          must(videos::dress(*r, std::span<videos::Video>(all)));
          // A span gives `side` its size without copying 5,000 videos inside the timed call.
          return std::span<videos::Video>(all);
        },
        a);
    ref = side(
        [&] {
          // Assigns rather than appends, since `side` runs this ten times over the same videos.
          // Replies, which have a `parent_id`, and deleted notes are left out of the count.
          for (videos::Video& v : each) {
            v.marks = must(videos::live_marks(*r, v.id));
            v.note_count = must(r->query_value<std::int64_t>(
                "SELECT COUNT(*) FROM video_notes WHERE video_id = ?1 AND deleted_at IS NULL AND parent_id IS NULL",
                v.id));
          }
          return std::span<videos::Video>(each);
        },
        b);
    // Guards the figure: both sides must reach the same number of marks and notes for each video,
    // one of each with this seed. It compares counts, not the marks' contents.
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].marks.size() != each[i].marks.size() || all[i].note_count != each[i].note_count)
        throw std::runtime_error("the two dressings differ");
    }
    qb::figure(fmt::format("dress ({} videos)", a), "two statements per video", ours, ref);
  }
  return 0;
}
