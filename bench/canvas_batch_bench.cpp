// A batch of 500 canvas operations (100 each of moves, cards of unliked pictures, data changes,
// deletes and notes) on a scene canvas of 5,000 cards, beside the naive way (500 batches of one
// operation) and the floor (the same rows written by bare statements, one each, in one unit):
// median times, ratios and the longest stretch the writer is held. Then an undo over
// 500 kept revisions of 500 ids each, against the same batch without a base.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/canvas/rows.hpp"
#include "core/canvas/write.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/sync/origin.hpp"

namespace {

namespace db = quorvella_core::db;
namespace ops = quorvella_core::canvas::ops;
namespace write = quorvella_core::canvas::write;
using quorvella_core::canvas::model::NodeKind;

constexpr int rounds = 7;
constexpr int per_kind = 100;

// Film "prj_a", scene "scn_a": 5,000 cards of liked pictures and 3,000 unliked pictures for the
// new cards; a second canvas "cnv_undo" with 500 kept revisions of 500 ids each.
constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_a', 'A', 'a', '/films/a', '/films/a/context.md', 'x');
INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_a', 'prj_a', 'S01', 'x', 'x'),
  ('scn_u', 'prj_a', 'S02', 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 159)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT 'run_' || i, 'prj_a', 'm', 'p', '{}', 'done', 'user', 'x', 'x', 'scn_a' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, liked_at, created_at, scene_id)
SELECT 'img' || i, 'run_' || (i / 50), 'prj_a', i % 50, 1024, 768, printf('%064x', i), 'png', i < 5000,
       CASE WHEN i < 5000 THEN 'x' END, 'x', 'scn_a' FROM n;
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_scn_a', 'prj_a', 'scn_a', 'x', 'x'),
  ('cnv_undo', 'prj_a', 'scn_u', 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO canvas_nodes (id, canvas_id, kind, image_id, x, y, w, h, z, created_at, updated_at)
SELECT 'card' || i, 'cnv_scn_a', 'card', 'img' || i, i % 100 * 300, i / 100 * 200, 280, 180, i, 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
INSERT INTO canvas_nodes (id, canvas_id, kind, z, created_at, updated_at)
SELECT 'grp' || i, 'cnv_undo', 'group', i, 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO canvas_revisions (canvas_id, revision, origin, touched_json)
SELECT 'cnv_undo', i, 'assistant', (SELECT json_group_array('other' || (i * 500 + k)) FROM
  (WITH RECURSIVE m(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM m WHERE k < 499) SELECT k FROM m)) FROM n;
UPDATE canvases SET revision = 500 WHERE id = 'cnv_undo';
COMMIT;
)sql";

// The ids round `r` names: moves and data changes come back to the same cards every ten rounds;
// each round deletes cards and places pictures of its own, so every round finds a canvas of
// 5,000 cards.
std::string moved(int r, int i) { return "card" + std::to_string(r % 10 * per_kind + i); }
std::string changed(int r, int i) { return "card" + std::to_string(1000 + r % 10 * per_kind + i); }
std::string deleted(int r, int i) { return "card" + std::to_string(2900 + r * per_kind + i); }
std::string placed(int r, int i) { return "img" + std::to_string(5000 + r * per_kind + i); }

std::vector<ops::CanvasOp> batch_of(int r) {
  std::vector<ops::CanvasOp> out;
  const int base = r * per_kind;
  for (int i = 0; i < per_kind; ++i) {
    ops::Update move{moved(r, i), {}};
    move.set.x = 10.0 * i;
    move.set.y = 20.0 * r;
    out.emplace_back(std::move(move));
  }
  for (int i = 0; i < per_kind; ++i) {
    ops::Create card;
    card.node.id = "new" + std::to_string(base + i);
    card.node.kind = NodeKind::card;
    card.node.image_id = placed(r, i);
    card.node.z = 10000 + base + i;
    out.emplace_back(std::move(card));
  }
  for (int i = 0; i < per_kind; ++i) {
    ops::Update data{changed(r, i), {}};
    data.set.data = boost::json::object{{"colour", "red"}, {"round", r}};
    out.emplace_back(std::move(data));
  }
  for (int i = 0; i < per_kind; ++i) out.emplace_back(ops::Delete{deleted(r, i)});
  for (int i = 0; i < per_kind; ++i) {
    ops::NoteCreate note;
    note.note.id = "note" + std::to_string(base + i);
    note.note.x = i;
    note.note.y = r;
    note.note.text = "Tighter here";
    out.emplace_back(std::move(note));
  }
  return out;
}

const quorvella_core::canvas::rows::BatchTag tag{std::nullopt, "you", std::nullopt};

void apply_batch(const db::Db& d, std::span<const ops::CanvasOp> batch) {
  auto done = write::canvas_apply_as(d, "prj_a", "cnv_scn_a", batch, tag);
  if (!done) throw std::runtime_error(done.error().to_string());
}

// The same rows by bare statements, one each, in one unit of work.
void floor_of(const db::Db& d, int r) {
  const int base = r * per_kind;
  auto done = d.atomic([&](db::Tx& tx) -> quorvella_core::Result<void> {
    const db::Connection& w = tx.connection();
    const std::string now = db::now();
    for (int i = 0; i < per_kind; ++i) {
      BOOST_OUTCOME_TRY(w.execute("UPDATE canvas_nodes SET x = ?2, y = ?3, updated_at = ?4 WHERE id = ?1",
                                  moved(r, i), 10.0 * i, 20.0 * r, now));
    }
    for (int i = 0; i < per_kind; ++i) {
      BOOST_OUTCOME_TRY(w.execute("INSERT INTO canvas_nodes (id, canvas_id, kind, image_id, z, created_at, updated_at) "
                                  "VALUES (?1, 'cnv_scn_a', 'card', ?2, ?3, ?4, ?4)",
                                  "new" + std::to_string(base + i), placed(r, i), 10000 + base + i, now));
      BOOST_OUTCOME_TRY(w.execute("UPDATE images SET liked = 1, liked_at = ?2 WHERE id = ?1", placed(r, i), now));
    }
    for (int i = 0; i < per_kind; ++i) {
      BOOST_OUTCOME_TRY(w.execute("UPDATE canvas_nodes SET data_json = ?2, updated_at = ?3 WHERE id = ?1",
                                  changed(r, i), "{\"colour\":\"red\",\"round\":" + std::to_string(r) + "}", now));
    }
    for (int i = 0; i < per_kind; ++i) {
      BOOST_OUTCOME_TRY(w.execute("UPDATE canvas_nodes SET deleted_at = ?2 WHERE id = ?1", deleted(r, i), now));
    }
    for (int i = 0; i < per_kind; ++i) {
      BOOST_OUTCOME_TRY(w.execute("INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, "
                                  "updated_at) VALUES (?1, 'prj_a', 'cnv_scn_a', ?2, ?3, 'Tighter here', 'you', ?4, ?4)",
                                  "note" + std::to_string(base + i), i, r, now));
    }
    return quorvella_core::success();
  });
  if (!done) throw std::runtime_error(done.error().to_string());
}

struct Figures {
  double ms = 0;
  // The longest the writer was held at a stretch: the whole batch, one of the 500 small ones,
  // or the unit of bare statements.
  double hold_ms = 0;
};

double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The median of the rounds; `work(round)` answers the longest hold it made.
Figures timed(int& round, const std::function<double(int)>& work) {
  std::vector<double> times;
  std::vector<double> holds;
  for (int i = 0; i < rounds; ++i) {
    const int r = round++;
    const auto t0 = std::chrono::steady_clock::now();
    holds.push_back(work(r));
    times.push_back(since_ms(t0));
  }
  std::sort(times.begin(), times.end());
  std::sort(holds.begin(), holds.end());
  return {times[rounds / 2], holds[rounds / 2]};
}

// How long `f` runs, in milliseconds.
double held(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return since_ms(t0);
}

}  // namespace

int main() {
  try {
    const quorvella_bench::Scratch dir("canvas-batch");
    const db::Db d = quorvella_bench::seeded_db(dir.path() / "quorvella.db", seed);
    int round = 0;
    const auto [ours, naive, floor] = quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
      const Figures ours = timed(round, [&](int r) {
        const auto batch = batch_of(r);
        return held([&] { apply_batch(d, batch); });
      });
      const Figures naive = timed(round, [&](int r) {
        const auto batch = batch_of(r);
        double longest = 0;
        for (const ops::CanvasOp& op : batch) {
          longest = std::max(longest, held([&] { apply_batch(d, std::span<const ops::CanvasOp>(&op, 1)); }));
        }
        return longest;
      });
      const Figures floor = timed(round, [&](int r) { return held([&] { floor_of(d, r); }); });
      return std::tuple{ours, naive, floor};
    });
    std::printf("500 operations on a canvas of 5,000 cards (median of %d):\n", rounds);
    std::printf("  one batch        %8.2f ms, holds the writer %8.2f ms at a stretch\n", ours.ms, ours.hold_ms);
    std::printf("  500 batches      %8.2f ms, holds the writer %8.2f ms at a stretch\n", naive.ms, naive.hold_ms);
    std::printf("  bare statements  %8.2f ms, holds the writer %8.2f ms at a stretch\n", floor.ms, floor.hold_ms);
    std::printf("  ratios: 500 batches / one batch %.1fx, one batch / bare statements %.2fx\n", naive.ms / ours.ms,
                ours.ms / floor.ms);

    // The undo guard reads the 500 kept revisions of 500 ids in one query.
    std::vector<ops::CanvasOp> undo;
    for (int i = 0; i < 500; ++i) {
      ops::Update move{"grp" + std::to_string(i), {}};
      move.set.x = i;
      undo.emplace_back(std::move(move));
    }
    const auto [guarded, plain] = quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
      // The history is the assistant's, on other ids: the guard reads all of it and passes. The
      // base is the oldest kept revision's predecessor, so ~500 revisions lie after it.
      const double guarded = quorvella_bench::median_ms(rounds, [&] {
        auto current = quorvella_core::canvas::rows::revision(*d.read(), "cnv_undo");
        if (!current) throw std::runtime_error(current.error().to_string());
        const quorvella_core::canvas::rows::BatchTag with_base{current.value() - 499, "you", std::nullopt};
        auto done = write::canvas_apply_as(d, "prj_a", "cnv_undo", undo, with_base);
        if (!done) throw std::runtime_error(done.error().to_string());
      });
      const double plain = quorvella_bench::median_ms(rounds, [&] {
        auto done = write::canvas_apply_as(d, "prj_a", "cnv_undo", undo, tag);
        if (!done) throw std::runtime_error(done.error().to_string());
      });
      return std::pair{guarded, plain};
    });
    std::printf("undo of 500 moves over 500 kept revisions of 500 ids: %.2f ms, without a base %.2f ms (guard %.2f "
                "ms)\n",
                guarded, plain, guarded - plain);
    std::printf("peak memory %.1f MiB\n", static_cast<double>(quorvella_bench::peak_kib()) / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "canvas_batch_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
