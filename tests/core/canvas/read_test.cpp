// Reading a whole canvas, the film canvas's scene windows and note threads.
#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/authors/authors.hpp"
#include "core/canvas/read.hpp"
#include "core/canvas/rows.hpp"
#include "core/db/tx.hpp"
#include "core/repo/images.hpp"
#include "core/repo/read.hpp"
#include "tests/core/repo/fixture_canvas.hpp"

namespace {

namespace read = quorvella_core::canvas::read;
namespace model = quorvella_core::canvas::model;
using quorvella_test::refusal;

// Joins the ids with commas in list order, so one string comparison checks membership, order and
// duplicates together. An empty list gives an empty string.
template <class T>
std::string ids(const std::vector<T>& list) {
  std::string out;
  for (const T& x : list) out += (out.empty() ? "" : ",") + x.id;
  return out;
}

// How many statements `f` starts on the connection.
template <class F>
int statements(const quorvella_core::db::Connection& c, F&& f) {
  // The trace callback writes to this local through a raw pointer, so the trace has to be removed
  // before the function returns.
  int n = 0;
  sqlite3_trace_v2(
      c.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void*, void*) -> int {
        // The lambda captures nothing so that it converts to the C function pointer SQLite takes;
        // the counter arrives as the context argument instead.
        ++*static_cast<int*>(count);
        return 0;
      },
      &n);
  f();
  // A zero mask and a null callback switch tracing off, so later statements on this connection no
  // longer touch n.
  sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
  return n;
}

// Gives each test a film f and a run r on its scene s01. The helpers change rows with plain SQL,
// so a test can set up a state without going through the read it checks.
class CanvasRead : public quorvella_test::Records {
 protected:
  CanvasRead() : f(film()), r(run(f.id, f.s01)) {}
  // Passing nullopt asks for the film's own canvas. A failed read is recorded as a test failure
  // and answered with an empty document, because ASSERT macros need a function returning void; the
  // test then runs on into its own checks.
  model::CanvasDoc get(const std::optional<std::string>& scene) {
    auto d = read::canvas_get(db(), f.id, scene);
    if (!d) ADD_FAILURE() << d.error().to_string();
    return d ? std::move(d).value() : model::CanvasDoc{};
  }
  // Gives the refusal text, or "ok" when the read succeeds, so a read that should have been
  // refused shows up as a plain string mismatch.
  std::string fails(const std::optional<std::string>& scene) {
    auto d = read::canvas_get(db(), f.id, scene);
    return d ? "ok" : refusal(d.error());
  }
  // Comparing this count before and after a read shows whether the read queued something to sync.
  std::string outbox() const { return q("SELECT COUNT(*) FROM sync_outbox"); }
  // The inbox puts the latest liked_at first, so short texts are enough to set an order: a picture
  // liked at "b" comes before one liked at "a".
  void like(const std::string& image, const std::string& when = "a") {
    sql(fmt::format("UPDATE images SET liked = 1, liked_at = '{}' WHERE id = '{}'", when, image));
  }
  void make_viewer() {
    sql(fmt::format("UPDATE projects SET account_id = 'acc', role = 'viewer' WHERE id = '{}'", f.id));
  }
  // Must stay declared before r: members are initialised in declaration order, and r is made from
  // f.id and f.s01.
  quorvella_test::Film f;
  std::string r;
};

// The read names only the columns it needs; the document must say what whole rows read one by
// one say, byte for byte.
TEST_F(CanvasRead, ABigCanvasReadsAsItsWholeRowsSay) {
  using quorvella_test::note;
  const std::string cnv = canvas(f.id, f.s01);
  quorvella_test::node(*this, "shots", cnv, {.kind = "shots"});
  quorvella_test::node(*this, "shot", cnv, {.kind = "shot", .parent = "shots", .z = 1, .data = R"({"b":1, "a":[2]})"});
  for (int i = 0; i < 300; ++i) {
    const std::string p = image(f.id, r, f.s01);
    const std::string id = fmt::format("c{:03}", i);
    // z repeats every fifty cards, so c000 and c050 both sit at 2 and the id has to settle their
    // order. The first ten cards hang under the shot.
    quorvella_test::node(*this, id, cnv,
                         {.kind = "card", .parent = i < 10 ? std::optional<std::string>("shot") : std::nullopt,
                          .image = p, .z = 2.0 + i % 50, .data = i % 7 == 0 ? R"({"z":true,"k":"v"})" : "{}"});
    // Every fifth card gets a thread on its picture with one reply by another author, which makes
    // 60 threads.
    if (i % 5 == 0) {
      note(*this, "n" + id, f.id, {.image = p, .text = "on " + id, .created_at = quorvella_test::at(i)});
      note(*this, "r" + id, f.id, {.image = p, .author = "Bo", .parent = "n" + id, .created_at = quorvella_test::at(i + 1)});
    }
    if (i % 11 == 0) like(p, fmt::format("l{:03}", i));
  }
  // These five liked pictures have no card, so they reach the document through the inbox and bring
  // the pictures from 300 to 305.
  for (int i = 0; i < 5; ++i) like(image(f.id, r, f.s01), fmt::format("w{}", i));
  note(*this, "own", f.id, {.canvas = cnv, .done_at = "d"});
  note(*this, "on_node", f.id, {.canvas = cnv, .node = "c004"});
  sql(fmt::format("UPDATE canvas_nodes SET approved_image_id = image_id, approved_at = 'a', approved_by = 'u', "
                  "approved_name = 'Ada' WHERE id = 'c003'"));

  const model::CanvasDoc doc = get(f.s01);
  ASSERT_EQ(doc.images.size(), 305u);
  // The 60 picture threads plus own and on_node make 62; replies sit inside their threads and are
  // not counted.
  ASSERT_EQ(doc.notes.size(), 62u);

  // Starts from a copy, then swaps in rows read with SELECT *. Pictures and notes are looked up by
  // the ids the document gave, so they are compared for content; nodes are listed afresh, so their
  // order is compared as well.
  model::CanvasDoc whole = doc;
  const auto c = db().conn();
  auto nodes = quorvella_core::repo::read::all(*c, "SELECT * FROM live_canvas_nodes WHERE canvas_id = ?1 ORDER BY z, id",
                                               quorvella_core::canvas::rows::node_row, cnv);
  ASSERT_TRUE(nodes);
  whole.nodes = std::move(nodes).value();
  // The approval of c003 is part of the comparison, so the rebuilt nodes go through this step
  // after their rows are mapped.
  ASSERT_TRUE(quorvella_core::canvas::rows::approvals(*c, whole.nodes));
  for (auto& i : whole.images) {
    auto row = quorvella_core::repo::read::one(*c, "SELECT * FROM images_here WHERE id = ?1",
                                               quorvella_core::repo::images::image_row, i.id);
    ASSERT_TRUE(row && row.value());
    i = std::move(*row.value());
  }
  auto signing = quorvella_core::authors::signing(*c, f.id);
  ASSERT_TRUE(signing);
  // Replaces one note by its whole row, signed again. Replies and the unread flag are carried over
  // from the document, and the replies have to be moved out before n is overwritten. A failing
  // ASSERT leaves this lambda, not the test.
  auto stored = [&](model::Note& n) {
    auto row = quorvella_core::repo::read::one(*c, "SELECT * FROM live_notes WHERE id = ?1",
                                               quorvella_core::canvas::rows::note_row, n.id);
    ASSERT_TRUE(row && row.value());
    model::Note fresh = std::move(*row.value());
    fresh.sign(*c, signing.value());
    fresh.replies = std::move(n.replies);
    fresh.unread = n.unread;
    n = std::move(fresh);
  };
  // The fresh note keeps the replies it was handed, so the inner loop still finds them and
  // refreshes each in turn.
  for (auto& n : whole.notes) {
    stored(n);
    for (auto& reply : n.replies) stored(reply);
  }
  // Comparing the written text also covers key order and the way numbers and nulls are written.
  EXPECT_EQ(quorvella_base::json::write(model::to_json(doc)), quorvella_base::json::write(model::to_json(whole)));
}

TEST_F(CanvasRead, TheFirstEditorReadMakesTheRowOnce) {
  const auto first = get(f.s01);
  EXPECT_EQ(first.id, "cnv_" + f.s01);
  EXPECT_EQ(first.revision, 0);
  EXPECT_EQ(first.state, "{}");
  EXPECT_FALSE(first.scenes.has_value());
  // SQLite gives 1 for a true comparison, so the last column says that both timestamps are equal.
  EXPECT_EQ(q("SELECT id, project_id, revision, created_at = updated_at FROM canvases"),
            fmt::format("cnv_{}|{}|0|1", f.s01, f.id));
  // Taken after the first read, so the check below covers the second read alone: it must find the
  // row and queue nothing more.
  const std::string sent = outbox();
  const auto second = get(f.s01);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(q("SELECT COUNT(*) FROM canvases"), "1");
  EXPECT_EQ(outbox(), sent);

  // A pull can lower the column; the read still answers the newest recorded revision.
  sql(fmt::format("INSERT INTO canvas_revisions (canvas_id, revision, origin, touched_json) VALUES ('{}', 7, 'you', "
                  "'[]')",
                  first.id));
  // The row made by the first read still holds revision 0, so the 7 comes from canvas_revisions.
  EXPECT_EQ(get(f.s01).revision, 7);
}

// Covers two reads without a live canvas row: a viewer's, which must not create one, and an
// editor's where the row is marked deleted. Both answer the id built from the scene, revision 0
// and no nodes.
TEST_F(CanvasRead, AViewerWritesNothingAndAMarkedRowStaysMarked) {
  make_viewer();
  // The camera's key uses the canvas id, which follows from the scene id before a row exists, so a
  // viewer still gets it under view. The doubled braces are fmt's escape for single ones.
  sql(fmt::format("INSERT INTO settings (key, value) VALUES ('canvas_camera:local:cnv_{}', '{{\"x\":1}}')", f.s01));
  const std::string sent = outbox();
  const auto d = get(f.s01);
  EXPECT_EQ(d.id, "cnv_" + f.s01);
  EXPECT_EQ(d.revision, 0);
  EXPECT_EQ(d.state, R"({"view":{"x":1}})");
  EXPECT_TRUE(d.nodes.empty());
  EXPECT_TRUE(d.notes.empty());
  EXPECT_EQ(q("SELECT COUNT(*) FROM canvases"), "0");
  EXPECT_EQ(outbox(), sent);

  sql(fmt::format("UPDATE projects SET role = 'editor' WHERE id = '{}'", f.id));
  const std::string marked = canvas(f.id, f.s01);
  quorvella_test::node(*this, "g", marked);
  // Revision 4 and node g must not show in the answer, and the read must not clear the mark.
  sql(fmt::format("UPDATE canvases SET deleted_at = 'x', revision = 4 WHERE id = '{}'", marked));
  const auto again = get(f.s01);
  EXPECT_EQ(again.id, "cnv_" + f.s01);
  EXPECT_EQ(again.revision, 0);
  EXPECT_TRUE(again.nodes.empty());
  EXPECT_EQ(q("SELECT id, deleted_at FROM canvases"), marked + "|x");
}

// A variant is refused in favour of its character, and a deleted one gets the message for a
// missing scene. Neither refusal leaves a canvas row behind.
TEST_F(CanvasRead, FoldersDecideTheCanvas) {
  const std::string asset = folder(f.id, "asset", "Ada", f.characters);
  const std::string v1 = folder(f.id, "variant", "A", asset);
  const std::string v2 = folder(f.id, "variant", "B", asset);
  EXPECT_EQ(fails(v1), "A variant's canvas is its character's");
  mark_deleted(v2);
  EXPECT_EQ(fails(v2), "That scene isn't in this project anymore");
  EXPECT_EQ(q("SELECT COUNT(*) FROM canvases"), "0");
  auto missing = read::canvas_get(db(), "prj_none", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(quorvella_core::Error::Kind::NotFound));

  // An asset's inbox also takes in liked pictures of its live variants. of_gone is liked last and
  // would lead the list if its deleted variant still counted; of the other two, "b" is later than
  // "a", so of_variant comes first.
  const std::string own = image(f.id, r, asset);
  const std::string of_variant = image(f.id, r, v1);
  const std::string of_gone = image(f.id, r, v2);
  like(own, "a");
  like(of_variant, "b");
  like(of_gone, "c");
  const auto d = get(asset);
  EXPECT_EQ(d.inbox, (std::vector<std::string>{of_variant, own}));
  EXPECT_EQ(ids(d.images), of_variant + "," + own);
}

TEST_F(CanvasRead, PicturesComeOnceInFirstMentionOrderAndHiddenOnesLoseTheirNotes) {
  const std::string cnv = canvas(f.id, f.s01);
  const std::string p1 = image(f.id, r, f.s01);
  const std::string p2 = image(f.id, r, f.s01);
  const std::string waiting = image(f.id, r, f.s01);
  const std::string hidden = image(f.id, r, f.s01);
  const std::string hidden_run = run(f.id, f.s01);
  const std::string of_hidden_run = image(f.id, hidden_run, f.s01);
  const std::string waiting_of_hidden_run = image(f.id, hidden_run, f.s01);
  // p2 is on the canvas twice and ahead of p1, so the pictures must come as p2, p1 and then
  // waiting from the inbox, each once.
  card(cnv, p2, 1);
  card(cnv, p1, 2);
  card(cnv, p2, 3);
  const std::string hidden_card = card(cnv, hidden, 4);
  card(cnv, of_hidden_run, 5);
  like(waiting);
  like(waiting_of_hidden_run);
  // One picture is hidden itself, the others through their run. Both ways drop the picture and its
  // notes, while its card stays among the five nodes.
  hide("images", hidden);
  hide("runs", hidden_run);
  using quorvella_test::note;
  // The canvas's notes n1 and n3 come first, by time. Picture notes follow the order of the
  // pictures, so n4 on p2 precedes the older n2 on p1. n3 stays although it is done, n7 goes under
  // n1, and n8 drops out once it is marked deleted.
  note(*this, "n1", f.id, {.canvas = cnv, .created_at = quorvella_test::at(1)});
  note(*this, "n2", f.id, {.image = p1, .created_at = quorvella_test::at(2)});
  note(*this, "n3", f.id, {.canvas = cnv, .created_at = quorvella_test::at(3), .done_at = "d"});
  note(*this, "n4", f.id, {.image = p2, .created_at = quorvella_test::at(4)});
  note(*this, "n5", f.id, {.image = hidden});
  note(*this, "n6", f.id, {.image = of_hidden_run});
  note(*this, "n7", f.id, {.canvas = cnv, .parent = "n1"});
  note(*this, "n8", f.id, {.canvas = cnv, .created_at = quorvella_test::at(0)});
  sql("UPDATE notes SET deleted_at = 'x' WHERE id = 'n8'");

  const auto d = get(f.s01);
  EXPECT_EQ(d.id, cnv);
  EXPECT_EQ(d.nodes.size(), 5u);
  EXPECT_EQ(d.nodes[3].id, hidden_card);
  EXPECT_EQ(ids(d.images), fmt::format("{},{},{}", p2, p1, waiting));
  EXPECT_EQ(d.inbox, std::vector<std::string>{waiting});
  EXPECT_EQ(ids(d.notes), "n1,n3,n4,n2");
  ASSERT_EQ(d.notes[0].replies.size(), 1u);
  EXPECT_EQ(d.notes[0].replies[0].id, "n7");
  EXPECT_EQ(d.notes[0].author, "Ada");
}

// The film canvas's own card names p2 first; scene s01 then adds p1, and its second mention of p2
// adds nothing.
TEST_F(CanvasRead, TheFilmCanvasNamesTheWindowsPicturesToo) {
  const std::string film_cnv = canvas(f.id);
  const std::string scene_cnv = canvas(f.id, f.s01);
  const std::string p1 = image(f.id, r, f.s01);
  const std::string p2 = image(f.id, r, f.s01);
  card(film_cnv, p2);
  card(scene_cnv, p1);
  card(scene_cnv, p2);
  // own is newer than on_p1 yet comes first, since the canvas's notes go ahead of picture notes.
  // p1 has its card in the window and none on the film, so its note shows that threads follow
  // window pictures too.
  quorvella_test::note(*this, "own", f.id, {.canvas = film_cnv, .created_at = quorvella_test::at(5)});
  quorvella_test::note(*this, "on_p1", f.id, {.image = p1, .created_at = quorvella_test::at(1)});
  const auto d = get(std::nullopt);
  EXPECT_EQ(d.id, film_cnv);
  EXPECT_TRUE(d.inbox.empty());
  ASSERT_TRUE(d.scenes.has_value());
  ASSERT_EQ(d.scenes->size(), 1u);
  EXPECT_EQ(ids(d.images), p2 + "," + p1);
  EXPECT_EQ(ids(d.notes), "own,on_p1");
}

TEST_F(CanvasRead, TheViewIsThisComputersCamera) {
  const std::string cnv = canvas(f.id, f.s01);
  // Stores one state and one optional camera and returns what the read answers. The old camera is
  // deleted each time, so that a case without one doesn't inherit the previous case's.
  auto stored = [&](const std::string& state, const std::optional<std::string>& camera) {
    sql(fmt::format("INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES ('{0}', 'local', '{1}') "
                    "ON CONFLICT DO UPDATE SET state_json = '{1}'",
                    cnv, state));
    sql(fmt::format("DELETE FROM settings WHERE key = 'canvas_camera:local:{}'", cnv));
    if (camera) {
      sql(fmt::format("INSERT INTO settings (key, value) VALUES ('canvas_camera:local:{}', '{}')", cnv, *camera));
    }
    return get(f.s01).state;
  };
  // In an object, the stored view is dropped and this computer's camera takes its place if it
  // parses; keys come out sorted. A state that isn't JSON counts as an empty object. An array or a
  // number passes through untouched, even with a view nested inside.
  const struct {
    std::string state;
    std::optional<std::string> camera;
    std::string shown;
  } cases[] = {
      {R"({"b":1,"view":{"old":1},"a":2})", std::nullopt, R"({"a":2,"b":1})"},
      {R"({"b":1,"view":{"old":1}})", R"({"z":2,"x":1})", R"({"b":1,"view":{"x":1,"z":2}})"},
      {R"({"b":1,"view":1})", "not json", R"({"b":1})"},
      {"not json", R"({"x":1})", R"({"view":{"x":1}})"},
      {R"([1,{"view":2}])", R"({"x":1})", R"([1,{"view":2}])"},
      {"3", std::nullopt, "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored(c.state, c.camera), c.shown) << c.state;
}

class SceneWindows : public CanvasRead {
 protected:
  std::vector<model::SceneWindow> windows() {
    // The read handle is a temporary that lasts until the end of this statement, long enough for
    // the call.
    auto w = read::scene_windows(*db().read(), f.id);
    if (!w) ADD_FAILURE() << w.error().to_string();
    return w ? std::move(w).value() : std::vector<model::SceneWindow>{};
  }
  static std::string order(const std::vector<model::SceneWindow>& list) {
    std::string out;
    for (const auto& w : list) out += (out.empty() ? "" : ",") + w.scene_id;
    return out;
  }
};

// S2 and S10 share position 2, so the code decides, and natural order puts S2 first where plain
// text order would put S10 first. s01 goes last with position 5. The deleted scene, the asset and
// the variant get no window.
TEST_F(SceneWindows, ScenesGoByPositionThenCodeInNaturalOrder) {
  sql(fmt::format("UPDATE scenes SET position = 5 WHERE id = '{}'", f.s01));
  const std::string s10 = folder(f.id, "scene", "S10", std::nullopt, 2);
  const std::string s2 = folder(f.id, "scene", "S2", std::nullopt, 2);
  mark_deleted(folder(f.id, "scene", "S3", std::nullopt, 2));
  const std::string asset = folder(f.id, "asset", "Ada", f.characters);
  folder(f.id, "variant", "A", asset);
  EXPECT_EQ(order(windows()), fmt::format("{},{},{}", s2, s10, f.s01));
}

TEST_F(SceneWindows, InboxCountsLikedVisiblePicturesWithoutACardOnTheirScene) {
  const std::string s02 = folder(f.id, "scene", "S02", std::nullopt, 1);
  const std::string scene_cnv = canvas(f.id, f.s01);
  const std::string film_cnv = canvas(f.id);
  const std::string placed = image(f.id, r, f.s01);
  const std::string on_film = image(f.id, r, f.s01);
  const std::string waiting = image(f.id, r, f.s01);
  const std::string unliked = image(f.id, r, f.s01);
  const std::string hidden = image(f.id, r, f.s01);
  const std::string hidden_run = run(f.id, f.s01);
  const std::string of_hidden_run = image(f.id, hidden_run, f.s01);
  // s02 has no canvas row, so its window has no canvas id and no nodes, yet its liked picture
  // still counts.
  const std::string never_opened = image(f.id, r, s02);
  for (const auto& i : {placed, on_film, waiting, hidden, of_hidden_run, never_opened}) like(i);
  hide("images", hidden);
  hide("runs", hidden_run);
  (void)unliked;
  const std::string c2 = card(scene_cnv, placed, 2);
  const std::string c1 = card(scene_cnv, on_film, 1);
  card(film_cnv, on_film);
  // With its scene card deleted, on_film is waiting again, and its card on the film canvas doesn't
  // change that. s01 therefore counts on_film and waiting, which makes 2.
  sql(fmt::format("UPDATE canvas_nodes SET deleted_at = 'x' WHERE id = '{}'", c1));

  const auto w = windows();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].canvas_id, scene_cnv);
  EXPECT_EQ(ids(w[0].nodes), c2);
  EXPECT_EQ(w[0].inbox_count, 2);
  EXPECT_EQ(w[1].canvas_id, std::nullopt);
  EXPECT_TRUE(w[1].nodes.empty());
  EXPECT_EQ(w[1].inbox_count, 1);
}

// A query per scene would make the count grow with the film, so it is taken with one scene and
// again with eleven.
TEST_F(SceneWindows, FourStatementsWhateverTheNumberOfScenes) {
  auto count = [&] {
    auto r2 = db().read();
    // Tracing belongs to one connection, so the read runs on the same one that is traced.
    // ASSERT_TRUE can stand in the inner lambda because that returns void, while count returns a
    // number.
    return statements(*r2, [&] { ASSERT_TRUE(read::scene_windows(*r2, f.id)); });
  };
  const std::string cnv = canvas(f.id, f.s01);
  card(cnv, image(f.id, r, f.s01));
  EXPECT_EQ(count(), 4);
  for (int i = 2; i < 12; ++i) {
    const std::string s = folder(f.id, "scene", fmt::format("S{:02}", i), std::nullopt, i);
    card(canvas(f.id, s), image(f.id, r, s));
  }
  EXPECT_EQ(windows().size(), 11u);
  EXPECT_EQ(count(), 4);
}

class Threads : public CanvasRead {
 protected:
  // threads fills the notes in place, so the list is taken by value and handed back.
  std::vector<model::Note> complete(std::vector<model::Note> notes) {
    auto c = db().read();
    auto signing = quorvella_core::authors::signing(*c, f.id);
    EXPECT_TRUE(signing);
    EXPECT_TRUE(read::threads(*c, notes, signing.value()));
    return notes;
  }
  // Threads are looked up by id, so the id is all a note needs here; t3 has no row in notes at
  // all.
  static model::Note top(const std::string& id) {
    model::Note n;
    n.id = id;
    return n;
  }
};

TEST_F(Threads, RepliesOldestFirstAndUnreadOnlyForThisPersonsNoteThreads) {
  const std::string cnv = canvas(f.id, f.s01);
  using quorvella_test::note;
  note(*this, "t1", f.id, {.canvas = cnv});
  note(*this, "t2", f.id, {.canvas = cnv});
  // a and b share a time, so the id decides between them, and late comes last though it was stored
  // first.
  note(*this, "late", f.id, {.canvas = cnv, .parent = "t1", .created_at = "2024-01-01T10:00:00.000000000Z"});
  note(*this, "b", f.id, {.canvas = cnv, .parent = "t1", .created_at = "2024-01-01T09:00:00.000000000Z"});
  note(*this, "a", f.id, {.canvas = cnv, .parent = "t1", .created_at = "2024-01-01T09:00:00.000000000Z"});
  note(*this, "done", f.id, {.canvas = cnv, .parent = "t2", .done_at = "d"});
  note(*this, "gone", f.id, {.canvas = cnv, .parent = "t2"});
  sql("UPDATE notes SET deleted_at = 'x' WHERE id = 'gone'");
  // read_at goes in as raw SQL, so callers pass NULL for an unread bell or a quoted text for a
  // read one.
  auto bell = [&](const std::string& id, const std::string& user, const std::string& source, const std::string& thread,
                  const char* read_at) {
    sql(fmt::format("INSERT INTO notifications (id, user_id, project_id, kind, actor_name, source, note_id, "
                    "thread_id, text, created_at, read_at) VALUES ('{}', '{}', '{}', 'reply', 'Bo', '{}', 'x', '{}', "
                    "'t', 'x', {})",
                    id, user, f.id, source, thread, read_at));
  };
  // An unread bell for this user from notes marks a thread, as the first does for t1. The three
  // for t2 each miss by one condition: already read, another user, another source.
  bell("1", "local", "notes", "t1", "NULL");
  bell("2", "local", "notes", "t2", "'r'");
  bell("3", "someone", "notes", "t2", "NULL");
  bell("4", "local", "videos", "t2", "NULL");
  bell("5", "local", "notes", "t3", "NULL");

  // The old reply has to go because t3 has no stored replies, while unread holds because of bell
  // 5.
  model::Note stale = top("t3");
  stale.replies.push_back(top("old"));
  stale.unread = true;
  const auto done = complete({top("t1"), top("t2"), stale});
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(ids(done[0].replies), "a,b,late");
  EXPECT_TRUE(done[0].unread);
  EXPECT_EQ(ids(done[1].replies), "done");
  EXPECT_FALSE(done[1].unread);
  EXPECT_TRUE(done[2].replies.empty());
  EXPECT_TRUE(done[2].unread);
  EXPECT_EQ(done[0].replies[0].author, "Ada");
  EXPECT_TRUE(done[0].replies[0].replies.empty());

  std::vector<model::Note> none;
  auto c = db().read();
  // An empty list must return before the first query, so a default Signing is enough.
  const quorvella_core::authors::Signing signing;
  EXPECT_EQ(statements(*c, [&] { ASSERT_TRUE(read::threads(*c, none, signing)); }), 0);
}

}  // namespace
