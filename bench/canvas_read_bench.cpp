// Reading a whole canvas: a scene canvas of 5,000 cards (5,000 pictures, 1,000 notes with two
// replies each, 20 shots) beside the naive reader (one picture query and one notes query per
// card, on the writer), and the film canvas of 200 scene windows of 25 cards. For each: the
// median time, the longest wait of a writer trying all the while, and how long a one-card batch
// started mid-read takes against the same batch alone. Then the canvas tree over 5,000 nodes:
// children indexed once against a full pass over the nodes per parent.
//
// Each reader runs in a child process of its own, so its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/authors/authors.hpp"
#include "core/canvas/read.hpp"
#include "core/canvas/rows.hpp"
#include "core/canvas/summary.hpp"
#include "core/canvas/write.hpp"
#include "core/db/db.hpp"
#include "core/repo/images.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/settings.hpp"
#include "core/sync/origin.hpp"

namespace {

namespace db = quorvella_core::db;
namespace json = quorvella_base::json;
namespace model = quorvella_core::canvas::model;
namespace read = quorvella_core::canvas::read;
namespace rows = quorvella_core::canvas::rows;
namespace summary = quorvella_core::canvas::summary;
namespace write = quorvella_core::canvas::write;
using quorvella_bench::checked;
using quorvella_core::Result;

// Film "prj_a": scene "scn_a" whose canvas holds a Shots node with 20 shots of 10 cards and
// 4,800 loose cards, one per picture; the first 1,000 pictures carry a note with two replies;
// 100 more liked pictures wait in the inbox. Film "prj_b": 200 scenes, each canvas 25 cards.
constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES
  ('prj_a', 'A', 'a', '/films/a', '/films/a/context.md', 'x'),
  ('prj_b', 'B', 'b', '/films/b', '/films/b/context.md', 'x');
INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_a', 'prj_a', 'S01', 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO scenes (id, project_id, code, position, created_at, updated_at)
SELECT 'scn_b' || i, 'prj_b', 'S' || i, i / 2, 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 209)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT 'run_' || i, CASE WHEN i < 110 THEN 'prj_a' ELSE 'prj_b' END, 'm', 'p', '{}', 'done', 'user', 'x', 'x',
       CASE WHEN i < 110 THEN 'scn_a' ELSE 'scn_b' || ((i - 110) * 2) END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5099)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, liked_at, created_at, scene_id)
SELECT 'img_a' || i, 'run_' || (i / 50), 'prj_a', i % 50, 1024, 768, printf('%064x', i), 'png', 1,
       printf('%010d', i), 'x', 'scn_a' FROM n;
-- Extra pictures the batches started mid-read place.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, created_at, scene_id)
SELECT 'img_x' || i, 'run_109', 'prj_a', 50 + i, 1024, 768, printf('%064x', 100000 + i), 'png', 'x', 'scn_a' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, created_at, scene_id)
SELECT 'img_b' || i, 'run_' || (110 + i / 50), 'prj_b', i % 50, 1024, 768, printf('%064x', 200000 + i), 'png', 1, 'x',
       'scn_b' || (i / 25) FROM n;
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_scn_a', 'prj_a', 'scn_a', 'x', 'x');
INSERT INTO canvas_nodes (id, canvas_id, kind, z, created_at, updated_at) VALUES ('shots', 'cnv_scn_a', 'shots', 0, 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19)
INSERT INTO canvas_nodes (id, canvas_id, kind, parent_id, z, name, data_json, created_at, updated_at)
SELECT 'shot' || i, 'cnv_scn_a', 'shot', 'shots', i, 'Shot ' || i, '{"duration":2500}', 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO canvas_nodes (id, canvas_id, kind, parent_id, image_id, x, y, w, h, z, created_at, updated_at)
SELECT 'card' || i, 'cnv_scn_a', 'card', CASE WHEN i < 200 THEN 'shot' || (i / 10) END, 'img_a' || i, i % 100 * 300,
       i / 100 * 200, 280, 180, i, 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO notes (id, project_id, image_id, x, y, text, author, created_at, updated_at)
SELECT 'note' || i, 'prj_a', 'img_a' || (i * 5), 0.5, 0.5, 'A note about this picture', 'Ada',
       printf('2024-01-01T00:00:%02d.%09dZ', i % 60, i), 'x' FROM n;
INSERT INTO notes (id, project_id, image_id, x, y, text, author, created_at, updated_at, parent_id)
SELECT 'reply' || r.k || '_' || n.id, 'prj_a', n.image_id, 0, 0, 'A reply', 'Bo', 'y' || r.k, 'y', n.id
FROM notes n, (SELECT 1 AS k UNION ALL SELECT 2) r;
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_prj_b', 'prj_b', NULL, 'x', 'x');
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at)
SELECT 'cnv_' || id, 'prj_b', id, 'x', 'x' FROM scenes WHERE project_id = 'prj_b';
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO canvas_nodes (id, canvas_id, kind, image_id, z, created_at, updated_at)
SELECT 'bcard' || i, 'cnv_scn_b' || (i / 25), 'card', 'img_b' || i, i % 25, 'x', 'x' FROM n;
COMMIT;
)sql";

// The document as the naive reader builds it: the writer held throughout, and for every card one
// query for its picture and one for the notes on it.
Result<model::CanvasDoc> naive_get(const db::Db& d, const std::string& project_id, const std::string& scene_id) {
  // Built once and reused for each card: the visibility rule is appended for the alias i, and only
  // the id is bound per query. A picture the rule shuts out gives no row, which take below treats
  // as nothing to add.
  static const std::string picture =
      "SELECT i.* FROM images_here i WHERE i.id = ?1 AND " + quorvella_core::repo::rules::visible("i");
  // c refers into the handle w, so w has to live until the return. A batch started on another
  // thread in the meantime waits for this handle.
  auto w = d.conn();
  const db::Connection& c = *w;
  model::CanvasDoc doc;
  doc.project_id = project_id;
  doc.scene_id = scene_id;
  BOOST_OUTCOME_TRY(auto me, quorvella_core::repo::settings::current_user(c));
  // The canvas id comes first because the revision, view state, nodes, inbox and canvas notes are
  // all looked up by it. Any failing step returns its error at once and drops the half-built
  // document.
  BOOST_OUTCOME_TRY(doc.id, c.query_value<std::string>(
                                "SELECT id FROM live_canvases WHERE project_id = ?1 AND scene_id = ?2", project_id,
                                scene_id));
  BOOST_OUTCOME_TRY(doc.revision, rows::revision(c, doc.id));
  // Only the query's cost matters here: the row is read like the rest, but its value never reaches
  // the document, whose state is set to a fixed empty object at the end.
  BOOST_OUTCOME_TRY(auto state, c.query_optional<std::string>(
                                    "SELECT state_json FROM canvas_views WHERE canvas_id = ?1 AND user_id = ?2",
                                    doc.id, me));
  BOOST_OUTCOME_TRY(doc.nodes, rows::nodes_of(c, doc.id));
  // Works on the nodes just loaded, so it has to follow nodes_of.
  BOOST_OUTCOME_TRY(rows::approvals(c, doc.nodes));
  BOOST_OUTCOME_TRY(auto folders, rows::own_folders(c, scene_id, "scene"));
  BOOST_OUTCOME_TRY(doc.inbox, rows::inbox_of(c, project_id, folders, doc.id));
  // Notes pinned to the canvas itself go in ahead of the notes on pictures. Replies are left out
  // by the parent_id test and attached later by read::threads; id settles the order of notes with
  // equal times, so the text comparison in main is repeatable.
  BOOST_OUTCOME_TRY(doc.notes, quorvella_core::repo::read::all(
                                   c, "SELECT * FROM live_notes WHERE canvas_id = ?1 AND parent_id IS NULL "
                                   "ORDER BY created_at, id",
                                   rows::note_row, doc.id));
  // Picture ids already handled, whether or not a visible picture was found for them.
  std::unordered_set<std::string> seen;
  // Adds one picture and its top-level notes, at most once per id. Called for the cards first and
  // then for the inbox, it leaves doc.images in the order of first appearance.
  auto take = [&](const std::string& id) -> Result<void> {
    // A picture on two cards, or both on a card and in the inbox, stops here the second time and
    // costs no further query.
    if (!seen.insert(id).second) return quorvella_core::success();
    BOOST_OUTCOME_TRY(auto image, quorvella_core::repo::read::one(c, picture, quorvella_core::repo::images::image_row, id));
    // A missing or hidden picture is not an error; it is skipped together with its notes.
    if (!image) return quorvella_core::success();
    doc.images.push_back(std::move(*image));
    // In the seed every fifth picture has a note (note3 sits on img_a15), so four in five of these
    // queries for the cards come back empty, yet each still costs a round trip.
    BOOST_OUTCOME_TRY(auto on, quorvella_core::repo::read::all(
                                   c, "SELECT * FROM live_notes WHERE image_id = ?1 AND parent_id IS NULL "
                                   "ORDER BY created_at, id",
                                   rows::note_row, id));
    for (auto& n : on) doc.notes.push_back(std::move(n));
    return quorvella_core::success();
  };
  for (const model::CanvasNode& n : doc.nodes) {
    // Shots and shot nodes carry no picture; in the seeded scene that passes over 21 nodes and
    // leaves 5,000 cards.
    if (n.image_id) {
      BOOST_OUTCOME_TRY(take(*n.image_id));
    }
  }
  for (const std::string& id : doc.inbox) {
    BOOST_OUTCOME_TRY(take(id));
  }
  // Signing waits until canvas notes and picture notes are all in doc.notes, so one signing value
  // serves them all and the replies that threads adds.
  BOOST_OUTCOME_TRY(auto signing, quorvella_core::authors::signing(c, project_id));
  for (auto& n : doc.notes) n.sign(c, signing);
  BOOST_OUTCOME_TRY(read::threads(c, doc.notes, signing));
  (void)state;
  doc.state = "{}";
  return doc;
}

double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Holds plain doubles only, because in_child sends it through a pipe as raw bytes. A string,
// vector or pointer in here would arrive as a meaningless address in the parent.
struct Figures {
  double read_ms = 0;
  double writer_wait_ms = 0;
  double batch_alone_ms = 0;
  double batch_mid_read_ms = 0;
};

// Times `get` and, around it, how long a writer waits and how a one-card batch fares.
Figures measure(const db::Db& d, const std::string& prefix, const std::function<void()>& get) {
  // An odd count gives a true middle: after sorting nine times, index 9 / 2 = 4 has four values on
  // either side.
  constexpr int runs = 9;
  Figures out;
  // Measured before the batches, since a third of this time decides when the mid-read batch
  // starts.
  out.read_ms = quorvella_bench::median_ms(runs, get);

  out.writer_wait_ms = quorvella_bench::writer_wait_ms(d, runs, get);

  // Numbers the batches across both series, so no node id or picture is used twice. Nine rounds of
  // two batches take 0 to 17: "ours" places img_x0 to img_x17, "naive" img_x100 to img_x117 and
  // "film" img_x200 to img_x217, all within the 500 spare pictures. More than 50 rounds would run
  // one reader's range into the next.
  int next = 0;
  // Each child places its own pictures, and takes its cards off again at the end, so every reader
  // reads the same canvas.
  const int first = prefix == "ours" ? 0 : prefix == "naive" ? 100 : 200;
  // Places one new card on the scene canvas cnv_scn_a, whichever canvas is being read, and throws
  // if the write is refused.
  auto batch = [&] {
    model::NodeKind card = model::NodeKind::card;
    quorvella_core::canvas::ops::Create create;
    // The prefix followed directly by digits, as in "naive7", is what the clean-up at the end
    // matches; change both together.
    create.node.id = prefix + std::to_string(next);
    create.node.kind = card;
    create.node.image_id = "img_x" + std::to_string(first + next);
    // Far above the seeded z values, which end at 4999, so a new card shares its z with no other.
    create.node.z = 100000 + next;
    ++next;
    const std::vector<quorvella_core::canvas::ops::CanvasOp> ops{create};
    auto applied = write::canvas_apply_as(d, "prj_a", "cnv_scn_a", ops, {std::nullopt, "you", std::nullopt});
    if (!applied) throw std::runtime_error(applied.error().to_string());
  };
  std::vector<double> alone;
  std::vector<double> mid;
  for (int i = 0; i < runs; ++i) {
    // The batch alone is timed before the reader thread exists, so this function has no read
    // running beside it.
    auto t0 = std::chrono::steady_clock::now();
    batch();
    alone.push_back(since_ms(t0));
    // Started a third into the read.
    std::thread reader(get);
    // With a median read of 30 ms the batch starts about 10 ms in, while the read should still be
    // under way.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(out.read_ms / 3));
    t0 = std::chrono::steady_clock::now();
    batch();
    mid.push_back(since_ms(t0));
    // Joined only after the batch's time is stored, so the rest of the read is not counted; and
    // joined before the next round, so the next batch alone really is alone.
    reader.join();
  }
  std::sort(alone.begin(), alone.end());
  std::sort(mid.begin(), mid.end());
  out.batch_alone_ms = alone[runs / 2];
  out.batch_mid_read_ms = mid[runs / 2];
  // Removes this reader's cards by prefix and digit, which no seeded id such as "card12" matches.
  // The likes are cleared on all the spare pictures, other readers' ranges included; the readers
  // run one after another, so none is using them.
  auto undone = quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    return d.conn()->exec("DELETE FROM canvas_nodes WHERE id GLOB '" + prefix +
                          "[0-9]*'; UPDATE images SET liked = 0, liked_at = NULL WHERE id GLOB 'img_x*'");
  });
  if (!undone) throw std::runtime_error(undone.error().to_string());
  return out;
}

// Two documents count as equal when this text is, so the order of nodes, pictures and notes
// matters as well as their contents.
std::string text(const model::CanvasDoc& d) { return json::write(model::to_json(d)); }

// One reader measured in a child process, with the child's peak memory in MiB.
struct Child {
  Figures figures;
  double peak_mib = 0;
};
// Forks, runs work in the child, and gets the figures back through a pipe. Returns only once the
// child has ended, so successive calls never overlap; any failure in the child becomes an
// exception here.
Child in_child(const std::function<Figures()>& work) {
  // Text still buffered at the fork would be copied into the child and printed twice, since the
  // child flushes stdout too.
  std::fflush(stdout);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("no pipe");
  const pid_t pid = fork();
  // Everything in this branch must end in _exit; a child that got past it would carry on with main
  // beside its parent.
  if (pid == 0) {
    close(pipe_fds[0]);
    int code = 0;
    try {
      const Figures f = work();
      // Four doubles are 32 bytes, small enough for a pipe to take in one piece. Parent and child
      // are the same program, so the layout agrees on both ends.
      code = ::write(pipe_fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f) ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      code = 1;
    }
    std::fflush(stdout);
    // Ends the child without unwinding main's stack or running exit handlers, so the Scratch
    // directory and other objects of main are destroyed by the parent alone. It does not flush
    // stdio either, hence the flush just before.
    _exit(code);
  }
  // With its own copy of the write end open, the parent would wait forever on a child that died
  // before writing; closed, the read returns 0 instead.
  close(pipe_fds[1]);
  Child out;
  // The outcome is kept rather than thrown at once, so the pipe is closed and the child reaped on
  // the failing path too.
  const bool got = ::read(pipe_fds[0], &out.figures, sizeof out.figures) == static_cast<ssize_t>(sizeof out.figures);
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage over all children would give the
  // largest of those run so far.
  wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a reader failed");
  // Linux gives ru_maxrss in KiB, so 51,200 becomes 50.0 MiB.
  out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return out;
}

void print(const char* name, const Child& c) {
  const Figures& f = c.figures;
  std::printf("%-20s read %8.2f ms | writer waits %8.2f ms | one-card batch %6.2f ms alone, %8.2f ms mid-read | "
              "peak %6.1f MiB\n",
              name, f.read_ms, f.writer_wait_ms, f.batch_alone_ms, f.batch_mid_read_ms, c.peak_mib);
}

// The same questions answered with a full pass over the nodes for every parent.
struct PassTree {
  // Neither the nodes nor the picture ids behind the views are owned here; both vectors must
  // outlive the tree and stay unchanged.
  std::span<const model::CanvasNode> nodes;
  std::unordered_set<std::string_view> visible;
  // A card counts only if it has a picture and that picture is visible; every other kind of node
  // counts as it is.
  bool counts(const model::CanvasNode& n) const {
    return n.kind != model::NodeKind::card || (n.image_id && visible.contains(*n.image_id));
  }
  // One pass over all nodes per call, keeping their order. An empty parent matches only nodes
  // without one, which makes it the query for the top level.
  std::vector<const model::CanvasNode*> children(const std::optional<std::string>& parent) const {
    std::vector<const model::CanvasNode*> out;
    for (const auto& n : nodes) {
      if (n.parent_id == parent && counts(n)) out.push_back(&n);
    }
    return out;
  }
  std::vector<std::string_view> cards(const std::optional<std::string>& parent) const {
    std::vector<std::string_view> out;
    for (const auto* n : children(parent)) {
      // The picture id can be read without a test, because counts has already dropped cards that
      // have none.
      if (n->kind == model::NodeKind::card) out.emplace_back(*n->image_id);
    }
    return out;
  }
  // Adds up the cards of every shot under the first shots node at the top level; the break leaves
  // later ones out.
  std::size_t shot_cards() const {
    std::size_t total = 0;
    for (const auto* top : children(std::nullopt)) {
      if (top->kind != model::NodeKind::shots) continue;
      for (const auto* shot : children(top->id)) total += cards(shot->id).size();
      break;
    }
    return total;
  }
};

void tree_figures() {
  // 20 shots of 50 cards, 150 groups of 25 cards, 150 loose cards, plus their parents.
  std::vector<model::CanvasNode> nodes;
  std::vector<quorvella_core::models::Image> images;
  auto add = [&](std::string id, model::NodeKind kind, std::optional<std::string> parent) {
    model::CanvasNode n;
    n.id = std::move(id);
    n.kind = kind;
    n.parent_id = std::move(parent);
    if (kind == model::NodeKind::card) {
      // The number of pictures so far gives each card a picture of its own: img0, img1 and so on.
      n.image_id = "img" + std::to_string(images.size());
      quorvella_core::models::Image i;
      i.id = *n.image_id;
      images.push_back(std::move(i));
    }
    nodes.push_back(std::move(n));
  };
  add("shots", model::NodeKind::shots, std::nullopt);
  for (int s = 0; s < 20; ++s) {
    add("shot" + std::to_string(s), model::NodeKind::shot, "shots");
    for (int c = 0; c < 50; ++c) add("s" + std::to_string(s) + "c" + std::to_string(c), model::NodeKind::card, "shot" + std::to_string(s));
  }
  for (int g = 0; g < 150; ++g) {
    add("group" + std::to_string(g), model::NodeKind::group, std::nullopt);
    for (int c = 0; c < 25; ++c) add("g" + std::to_string(g) + "c" + std::to_string(c), model::NodeKind::card, "group" + std::to_string(g));
  }
  for (int c = 0; c < 150; ++c) add("loose" + std::to_string(c), model::NodeKind::card, std::nullopt);

  // Cards found by our tree. Both sides should reach 20 x 50 in shots, 150 x 25 in groups and 150
  // loose, 4,900 in all, out of 5,071 nodes.
  std::size_t ours_count = 0;
  const double ours = quorvella_bench::median_ms(15, [&] {
    // The tree is built inside the timed call, so the cost of indexing counts against it.
    const summary::Tree tree(nodes, images);
    std::size_t n = 0;
    for (const auto& s : tree.shots()) n += s.cards;
    for (const auto* top : tree.children(std::nullopt)) {
      if (top->kind == model::NodeKind::group) n += tree.cards(top->id).size();
    }
    n += tree.cards(std::nullopt).size();
    ours_count = n;
  });
  std::size_t pass_count = 0;
  const double pass = quorvella_bench::median_ms(15, [&] {
    // The set of visible pictures is part of the timed work here too. What follows makes 174
    // passes over the nodes: 22 in shot_cards, one for the top level, 150 for the groups and one
    // for the loose cards, some 880,000 node visits.
    PassTree tree{nodes, {}};
    for (const auto& i : images) tree.visible.insert(i.id);
    std::size_t n = tree.shot_cards();
    for (const auto* top : tree.children(std::nullopt)) {
      if (top->kind == model::NodeKind::group) n += tree.cards(top->id).size();
    }
    n += tree.cards(std::nullopt).size();
    pass_count = n;
  });
  // Times for different answers could not be compared, so a mismatch ends the run through the
  // handler in main.
  if (ours_count != pass_count) throw std::runtime_error("the trees disagree");
  // Both trees ran in this same process, so one peak is given for both and only the times tell
  // them apart.
  const long peak = quorvella_bench::peak_kib();
  quorvella_bench::figure(fmt::format("canvas tree of {} nodes, shots and cards of every parent", nodes.size()),
                          "a pass over the nodes per parent", {ours, peak}, {pass, peak});
}

}  // namespace

int main() {
  try {
    const quorvella_bench::Scratch dir("canvas-read");
    const auto file = dir.path() / "quorvella.db";
    { quorvella_bench::seeded_db(file, seed); }

    // Both readers must give the same document.
    {
      // Closed with this block, before the first fork, so no open database is carried into a
      // child; each reader opens the file for itself.
      const db::Db d = quorvella_bench::opened(file);
      const std::optional<std::string> scene = "scn_a";
      const auto mine = quorvella_core::sync::as_origin(quorvella_core::sync::you,
                                                        [&] { return checked([&] { return read::canvas_get(d, "prj_a", scene); }); });
      const auto naive = checked([&] { return naive_get(d, "prj_a", "scn_a"); });
      // Comes before any timing, so a wrong reader stops the run before it yields a figure.
      if (text(mine) != text(naive)) throw std::runtime_error("the readers disagree");
      const auto film = checked([&] { return read::canvas_get(d, "prj_b", std::nullopt); });
      std::printf("scene canvas: %zu nodes, %zu pictures, %zu notes; film canvas: %zu windows, %zu pictures\n",
                  mine.nodes.size(), mine.images.size(), mine.notes.size(), film.scenes->size(), film.images.size());
    }

    const std::optional<std::string> scene = "scn_a";
    // Sets the origin inside the child, around the whole measurement, batches included.
    auto as_you = [](const std::function<Figures()>& f) {
      return in_child([&] { return quorvella_core::sync::as_origin(quorvella_core::sync::you, f); });
    };
    const Child ours = as_you([&] {
      const db::Db d = quorvella_bench::opened(file);
      return measure(d, "ours", [&] { checked([&] { return read::canvas_get(d, "prj_a", scene); }); });
    });
    const Child naive = as_you([&] {
      const db::Db d = quorvella_bench::opened(file);
      return measure(d, "naive", [&] { checked([&] { return naive_get(d, "prj_a", "scn_a"); }); });
    });
    // Reads the film of project prj_b while its batches still write to the scene canvas of prj_a,
    // so any delay they show comes from sharing the database and not from sharing a canvas.
    const Child film = as_you([&] {
      const db::Db d = quorvella_bench::opened(file);
      return measure(d, "film", [&] { checked([&] { return read::canvas_get(d, "prj_b", std::nullopt); }); });
    });
    print("ours, scene canvas", ours);
    print("naive, scene canvas", naive);
    // Back from MiB to the KiB that figure is given elsewhere as peak_kib.
    const auto kib = [](const Child& c) { return static_cast<long>(c.peak_mib * 1024.0); };
    constexpr const char* reference = "a picture and a notes query per card, on the writer";
    quorvella_bench::figure("scene canvas of 5,000 cards, read", reference, {ours.figures.read_ms, kib(ours)},
                            {naive.figures.read_ms, kib(naive)});
    quorvella_bench::figure("scene canvas of 5,000 cards, longest writer wait", reference,
                            {ours.figures.writer_wait_ms, kib(ours)}, {naive.figures.writer_wait_ms, kib(naive)});
    // The film canvas has no naive counterpart, so its line is printed without a comparison.
    print("ours, film canvas", film);
    tree_figures();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "canvas_read_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
