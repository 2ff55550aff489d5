// The assistant's digest of a film canvas showing 100 scene windows of 30 pictures, each picture
// with notes: ours counts the windows' open notes with two grouped queries, the reference with
// one COUNT(*) per window and per distinct picture, each prepared for its query. Both build the
// same digest under one hold of the writer (checked equal). Beside each time: the longest wait of
// a writer trying all the while, which is how long the digest holds the writer.
//
// Then where 100 pictures are used, each on three canvases: its time and writer hold.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/canvas/read.hpp"
#include "core/canvas/summary.hpp"
#include "core/db/db.hpp"
#include "core/repo/scenes.hpp"

namespace {

namespace db = quorvella_core::db;
namespace json = boost::json;
namespace model = quorvella_core::canvas::model;
namespace read = quorvella_core::canvas::read;
namespace summary = quorvella_core::canvas::summary;
using quorvella_bench::checked;
using quorvella_bench::writer_wait_ms;

// Film "prj_a": 100 scenes, each canvas 30 cards of its own pictures (five of them in a group,
// five in the two shots of a strip); every picture has an open note, a done note and a reply;
// every scene canvas two notes of its own. Film "prj_u": 100 pictures, each shown on the canvases
// of its three scenes (loose, in a group, in a shot).
constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES
  ('prj_a', 'A', 'a', '/films/a', '/films/a/context.md', 'x'),
  ('prj_u', 'U', 'u', '/films/u', '/films/u/context.md', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO scenes (id, project_id, code, title, position, created_at, updated_at)
SELECT 'scn_' || i, 'prj_a', printf('S%03d', i), 'Scene ' || i, i, 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2)
INSERT INTO scenes (id, project_id, code, position, created_at, updated_at)
SELECT 'uscn_' || i, 'prj_u', 'U' || i, i, 'x', 'x' FROM n;
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at)
VALUES ('run_a', 'prj_a', 'm', 'p', '{}', 'done', 'user', 'x', 'x'),
       ('run_u', 'prj_u', 'm', 'p', '{}', 'done', 'user', 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, created_at, scene_id)
SELECT 'img_' || i, 'run_a', 'prj_a', i, 1024, 768, printf('%064x', i), 'png', 'x', 'scn_' || (i / 30) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, created_at, scene_id)
SELECT 'uimg_' || i, 'run_u', 'prj_u', i, 1024, 768, printf('%064x', 10000 + i), 'png', 'x', 'uscn_0' FROM n;
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_prj_a', 'prj_a', NULL, 'x', 'x');
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at)
SELECT 'cnv_' || id, project_id, id, 'x', 'x' FROM scenes;
INSERT INTO canvas_nodes (id, canvas_id, kind, z, name, created_at, updated_at)
SELECT 'grp_' || id, 'cnv_' || id, 'group', 0, 'Props', 'x', 'x' FROM scenes;
INSERT INTO canvas_nodes (id, canvas_id, kind, z, created_at, updated_at)
SELECT 'strip_' || id, 'cnv_' || id, 'shots', 1, 'x', 'x' FROM scenes;
INSERT INTO canvas_nodes (id, canvas_id, kind, parent_id, z, data_json, created_at, updated_at)
SELECT 'shot' || k.k || '_' || s.id, 'cnv_' || s.id, 'shot', 'strip_' || s.id, k.k, '{"duration":2500}', 'x', 'x'
FROM scenes s, (SELECT 0 AS k UNION ALL SELECT 1) k;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
INSERT INTO canvas_nodes (id, canvas_id, kind, parent_id, image_id, z, created_at, updated_at)
SELECT 'card_' || i, 'cnv_scn_' || (i / 30), 'card',
       CASE WHEN i % 30 < 5 THEN 'grp_scn_' || (i / 30) WHEN i % 30 < 10 THEN 'shot' || (i % 2) || '_scn_' || (i / 30) END,
       'img_' || i, 2 + i % 30, 'x', 'x' FROM n;
INSERT INTO notes (id, project_id, image_id, x, y, text, author, created_at, updated_at, done_at)
SELECT 'note_' || k.k || '_' || i.id, 'prj_a', i.id, 0.5, 0.5, 'About this picture', 'Ada', 'a' || k.k, 'x',
       CASE WHEN k.k = 1 THEN 'd' END
FROM images i, (SELECT 0 AS k UNION ALL SELECT 1) k WHERE i.project_id = 'prj_a';
INSERT INTO notes (id, project_id, image_id, x, y, text, author, created_at, updated_at, parent_id)
SELECT 'reply_' || i.id, 'prj_a', i.id, 0, 0, 'A reply', 'Bo', 'b', 'x', 'note_0_' || i.id
FROM images i WHERE i.project_id = 'prj_a';
INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at)
SELECT 'cnote_' || k.k || '_' || s.id, 'prj_a', 'cnv_' || s.id, 10, 10, 'On the canvas', 'Ada', 'c' || k.k, 'x'
FROM scenes s, (SELECT 0 AS k UNION ALL SELECT 1) k WHERE s.project_id = 'prj_a';
INSERT INTO canvas_nodes (id, canvas_id, kind, z, name, created_at, updated_at)
SELECT 'ugrp_' || id, 'cnv_' || id, CASE WHEN position = 1 THEN 'group' ELSE 'shots' END, 0, 'Group ' || position,
       'x', 'x' FROM scenes WHERE project_id = 'prj_u';
INSERT INTO canvas_nodes (id, canvas_id, kind, parent_id, z, created_at, updated_at)
VALUES ('ushot', 'cnv_uscn_2', 'shot', 'ugrp_uscn_2', 0, 'x', 'x');
INSERT INTO canvas_nodes (id, canvas_id, kind, parent_id, image_id, z, created_at, updated_at)
SELECT 'ucard_' || s.position || '_' || i.id, 'cnv_' || s.id, 'card',
       CASE s.position WHEN 1 THEN 'ugrp_uscn_1' WHEN 2 THEN 'ushot' END, i.id, i.idx, 'x', 'x'
FROM images i, scenes s WHERE i.project_id = 'prj_u' AND s.project_id = 'prj_u';
COMMIT;
)sql";

// The reference: the film form with its open notes counted one COUNT(*) at a time, each
// statement prepared for its one query, exactly as the digest's description first had it.
json::value naive_film_form(const db::Db& d, const std::string& project_id) {
  // Given the database rather than a held connection, so it runs before the writer is taken below.
  auto folders = checked([&] { return quorvella_core::repo::scenes::list_scenes(d, project_id); });
  // Leaves only real scenes, so a window can never take its code and title from a folder of
  // another kind.
  std::erase_if(folders, [](const auto& s) { return s.kind != "scene"; });
  auto w = d.conn();
  const db::Connection& c = *w;
  // Reads through the connection already held, so the document and all the counts after it come
  // under the same hold. No scene id means the film canvas, the form that carries scene windows.
  const model::CanvasDoc doc = checked([&] { return read::canvas_get_held(c, project_id, std::nullopt); });
  // The views point into doc.images, which stays constant until the return.
  std::unordered_set<std::string_view> visible;
  for (const auto& i : doc.images) visible.insert(i.id);
  // Prepares, binds, steps and reads one statement, then drops it. COUNT(*) gives exactly one row
  // even when nothing matches, so a single step is enough. The seed leads to 100 x (1 + 30) =
  // 3,100 such calls per digest.
  auto count = [&](const char* sql, const std::string& id) -> std::int64_t {
    auto st = checked([&] { return c.prepare(sql); });
    checked([&] { return st.bind_all(id); });
    checked([&] { return st.step(); });
    return checked([&] { return st.row().get<std::int64_t>(0); });
  };
  json::array scenes;
  for (const model::SceneWindow& window : *doc.scenes) {
    // Each window has its own nodes, but the pictures of all windows sit together in doc.images.
    const summary::Tree tree(window.nodes, doc.images);
    // May find nothing; known below then turns code and title into empty strings instead of
    // reading past the end.
    const auto scene = std::find_if(folders.begin(), folders.end(), [&](const auto& s) { return s.id == window.scene_id; });
    json::array covers;
    json::array shot_seconds;
    std::int64_t empty = 0;
    double seconds = 0;
    // A seeded window has two shots: the cards at offsets 6 and 8 go to the first, those at 5, 7
    // and 9 to the second. Neither is empty, so empty_shots is 0 there.
    const auto shots = tree.shots();
    for (const auto& s : shots) {
      // A shot without a cover keeps its place as null, so covers and shot_seconds stay in step,
      // one entry per shot.
      covers.emplace_back(s.cover ? json::value(json::string_view(s.cover->data(), s.cover->size())) : json::value(nullptr));
      shot_seconds.emplace_back(s.seconds);
      if (s.cards == 0) ++empty;
      seconds += s.seconds;
    }
    json::array groups;
    // Walks the top level only; a group inside another node is not listed.
    for (const model::CanvasNode* n : tree.children(std::nullopt)) {
      if (n->kind != model::NodeKind::group) continue;
      json::object g;
      g.emplace("cards", static_cast<std::int64_t>(tree.cards(n->id).size()));
      g.emplace("name", summary::Tree::name(*n, "Group"));
      groups.emplace_back(std::move(g));
    }
    std::int64_t open = 0;
    // A window whose scene has no canvas yet keeps 0 open notes and asks no query.
    if (window.canvas_id) {
      open = count("SELECT COUNT(*) FROM live_notes WHERE canvas_id = ?1 AND done_at IS NULL AND parent_id IS NULL",
                   *window.canvas_id);
      // Fresh for each window: a picture on two cards of one window is counted once, while one
      // shown in two windows counts in both.
      std::unordered_set<std::string_view> seen;
      for (const model::CanvasNode& n : window.nodes) {
        // The order matters: the id is tested before it is read, and it enters seen only once the
        // picture is known to be visible.
        if (!n.image_id || !visible.contains(*n.image_id) || !seen.insert(*n.image_id).second) continue;
        // Of a seeded picture's three notes only one passes, as the second is done and the third
        // is a reply. With two notes on the canvas itself, a window comes to 2 + 30 = 32.
        open += count("SELECT COUNT(*) FROM live_notes WHERE image_id = ?1 AND done_at IS NULL AND parent_id IS NULL",
                      *n.image_id);
      }
    }
    const bool known = scene != folders.end();
    // Keys go in alphabetically, here and in the group, film and outer objects. Boost.JSON keeps
    // the order of insertion and main compares the digests as text, so a new key belongs in its
    // sorted place.
    json::object o;
    o.emplace("covers", std::move(covers));
    o.emplace("empty_shots", empty);
    o.emplace("groups", std::move(groups));
    o.emplace("inbox", window.inbox_count);
    o.emplace("loose_cards", static_cast<std::int64_t>(tree.cards(std::nullopt).size()));
    o.emplace("open_notes", open);
    o.emplace("scene", known ? scene->code : std::string());
    o.emplace("seconds", seconds);
    o.emplace("shot_seconds", std::move(shot_seconds));
    o.emplace("shots", static_cast<std::int64_t>(shots.size()));
    o.emplace("title", known ? scene->title : std::string());
    scenes.emplace_back(std::move(o));
  }
  // From here on the film canvas's own nodes, not those of the windows. The seed puts none there,
  // so its groups and loose cards come out empty.
  const summary::Tree tree(doc.nodes, doc.images);
  json::object film;
  film.emplace("groups", tree.groups(std::nullopt));
  json::array loose;
  // Building the JSON value copies the characters, so the digest stays valid after doc is gone.
  for (std::string_view id : tree.cards(std::nullopt)) loose.emplace_back(json::string_view(id.data(), id.size()));
  film.emplace("loose_cards", std::move(loose));
  film.emplace("notes", tree.open_notes(doc.notes));
  json::object out;
  out.emplace("film", std::move(film));
  out.emplace("scenes", std::move(scenes));
  return out;
}

}  // namespace

int main() {
  // Declared before the database so that it is destroyed after it: the file is closed before its
  // directory goes.
  quorvella_bench::Scratch scratch("canvas-summary");
  const db::Db d = quorvella_bench::seeded_db(scratch.path() / "quorvella.db", seed);
  constexpr int runs = 15;

  // One digest from each side is built and compared before anything is timed; a difference ends
  // the program with code 1 and no figures.
  const json::value ours_value = checked([&] { return summary::summary(d, "prj_a", std::nullopt); });
  const json::value naive_value = naive_film_form(d, "prj_a");
  if (quorvella_base::json::write(ours_value) != quorvella_base::json::write(naive_value)) {
    std::fprintf(stderr, "the two digests differ\n");
    return 1;
  }
  std::int64_t open = 0;
  // Sums over the windows of our digest; at 32 open notes each, the seeded film should show 3,200.
  for (const auto& w : ours_value.at("scenes").as_array()) open += w.at("open_notes").as_int64();
  std::printf("film digest: %zu windows, %lld open notes counted\n", ours_value.at("scenes").as_array().size(),
              static_cast<long long>(open));

  // The digest is thrown away; building it is the work being timed.
  auto ours = [&] { checked([&] { return summary::summary(d, "prj_a", std::nullopt); }); };
  auto naive = [&] { naive_film_form(d, "prj_a"); };
  // A braced list is evaluated from left to right, so the peak is read after the timed runs and
  // includes them. In a plain function call that order would not be guaranteed.
  quorvella_bench::Side ours_side{quorvella_bench::median_ms(runs, ours), quorvella_bench::peak_kib()};
  // Runs in the same process after ours, so its peak also covers what ours needed.
  quorvella_bench::Side naive_side{quorvella_bench::median_ms(runs, naive), quorvella_bench::peak_kib()};
  quorvella_bench::figure("film digest, 100 windows x 30 pictures", "a count query per window and picture",
                          ours_side, naive_side);
  // Runs both digests again, this time against a waiting writer, and reuses the peaks already
  // taken.
  quorvella_bench::figure("film digest, writer held", "a count query per window and picture",
                          {writer_wait_ms(d, runs, ours), ours_side.peak_kib},
                          {writer_wait_ms(d, runs, naive), naive_side.peak_kib});

  // The ids uimg_0 to uimg_99 match the pictures seeded for the second film.
  std::vector<std::string> pictures;
  for (int i = 0; i < 100; ++i) pictures.push_back("uimg_" + std::to_string(i));
  const auto uses = checked([&] { return read::image_uses(d, "prj_u", pictures); });
  // The size is tested first, so uses[0] is only read when it exists. Three places are expected
  // for the first picture: loose on one canvas, in a group on the next and in a shot on the third.
  if (uses.size() != 100 || uses[0].places.size() != 3) {
    std::fprintf(stderr, "unexpected uses\n");
    return 1;
  }
  auto uses_call = [&] { checked([&] { return read::image_uses(d, "prj_u", pictures); }); };
  // Timed in a statement of its own: as two arguments of one printf, the timing and the writer's
  // wait could run in either order.
  const double uses_ms = quorvella_bench::median_ms(runs, uses_call);
  std::printf("image uses, 100 pictures on three canvases each: %.2f ms, writer held %.2f ms\n", uses_ms,
              writer_wait_ms(d, runs, uses_call));
  return 0;
}
