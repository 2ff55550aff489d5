// Settling a batch's 200 reply on a real database: the taken rest against the pull cursor,
// refused rows put back around pending columns, changes kept aside, canvases folded into the
// winner and their nodes offset only when they overlap.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/sync/apply/apply.hpp"
#include "core/sync/worker/positions.hpp"
#include "core/sync/worker/reply.hpp"
#include "tests/core/sync/worker/sync_fixture.hpp"

namespace {

namespace worker = quorvella_core::sync::worker;
namespace apply = quorvella_core::sync::apply;
namespace ev = quorvella_core::hub::events;
using quorvella_test::SyncDb;

// Takes the next batch with room for 500 rows, so all that a test has queued for the film so far
// lands in one batch. An empty outbox or an error throws and fails the test.
worker::Batch take(const SyncDb& s) {
  auto b = worker::next_batch(s.d, "user-1", 500);
  if (!b || !b.value()) throw std::runtime_error("no batch");
  return *b.value();
}

// Hands the reply text straight to the settling code with no server involved, so a test can pair
// any reply with any batch. The result is what was touched, with its events, and the canvases that
// were merged.
std::pair<worker::Touched, std::vector<worker::Merge>> settle(const SyncDb& s, const worker::Batch& b,
                                                              const std::string& reply) {
  auto r = worker::answered(s.d, "user-1", b, boost::json::parse(reply));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

std::vector<std::string> texts(const worker::Touched& t) {
  std::vector<std::string> out;
  for (const auto& e : t.events)
    if (const auto* r = e.get_if<ev::ChangeRefused>()) out.push_back(r->text);
  return out;
}

// A taken row may leave the outbox only once the pull cursor has reached the reply's last_seq;
// until then it keeps that number as reply_seq. Held values are looked at when the row goes, and
// only those newer than last_seq are written.
TEST(Answered, TheTakenRestWaitsForThePullOrGoesWithItsHeldValues) {
  struct Case {
    const char* reply;
    std::int64_t cursor;
    const char* outbox;  // reply_seq of what is left
    const char* title;   // the held title released or not
  };
  const std::vector<Case> cases{
      {R"({"rejected":[]})", 0, "", "Pulled"},                         // no first_seq: gone at once
      {R"({"first_seq":3,"last_seq":4})", 0, "4", "Mine"},              // the pull hasn't passed it
      {R"({"first_seq":3,"last_seq":4})", 4, "", "Pulled"},             // it has: gone, seq 5 > 4 let through
      {R"({"first_seq":3,"last_seq":6})", 9, "", "Mine"},               // gone, the held seq 5 is older
      {R"({"first_seq":3,"last_seq":4,"rejected":[{"index":1}]})", 0, "4", "Mine"},  // past the end: skipped
  };
  // Each case gets a new database, since settling changes the outbox, the cursor and the scene.
  for (const Case& c : cases) {
    SyncDb s;
    s.pulled("UPDATE scenes SET title = 'Mine'");
    s.put("scenes", "scn_a", "update", R"({"title":"Mine"})");
    auto b = take(s);
    // Sets the state of a pull that ran while the batch was on its way: a newer title held back at
    // seq 5 because the row was pending, and the cursor already moved to the case's value.
    ASSERT_TRUE(quorvella_test::in_pull(s.d, [&](const auto& conn) -> quorvella_core::Result<void> {
      BOOST_OUTCOME_TRY(apply::hold(conn, "scenes", "scn_a", "title", boost::json::value("Pulled"), 5));
      return worker::set_cursor(conn, "user-1", "prj_a", c.cursor);
    }));
    settle(s, b, c.reply);
    // In the third case cursor and last_seq are both 4, so reaching the number is enough. In the
    // last one the batch has a single row, index 0, so a refusal of index 1 matches nothing and
    // the row counts as taken.
    EXPECT_EQ(s.query("SELECT reply_seq FROM sync_outbox"), c.outbox) << c.reply;
    EXPECT_EQ(s.query("SELECT title FROM scenes"), c.title) << c.reply << " cursor " << c.cursor;
  }
}

TEST(Answered, RefusedRowsComeBackAroundWhatIsStillPending) {
  SyncDb s;
  s.pulled("UPDATE scenes SET title = 'Mine'");
  // put only queues a change and doesn't write the row itself. That is why the title is set
  // separately above, and why scn_c still shows S08 at the end although S02 was queued.
  s.put("scenes", "scn_a", "update", R"({"code":"S05"})");
  s.pulled(
      "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_b', 'prj_a', 'S07', 't0', 't0'),"
      "('scn_c', 'prj_a', 'S08', 't0', 't0')");
  s.put("scenes", "scn_b", "update", R"({"code":"S01"})");
  s.put("scenes", "scn_c", "update", R"({"code":"S02"})");
  s.put("project_files", "prf_1", "insert", R"({"rel_path":"a.txt"})");
  // The batch is fixed here with four rows, indexes 0 to 3 in the order they were put. The two
  // changes queued next aren't part of it and still count as pending when the reply is settled.
  auto b = take(s);
  s.put("scenes", "scn_a", "update", R"({"title":"Mine"})");  // still to go
  s.put("scenes", "scn_c", "update", R"({"title":"Later"})");
  // scn_a gets S09 from the server but keeps "Mine", as its title is pending. scn_b and scn_c come
  // without a current row: scn_b has nothing pending and is removed, while scn_c stays because
  // "Later" is still queued.
  auto [touched, merges] = settle(s, b, R"({"first_seq":1,"last_seq":4,"rejected":[
      {"index":0,"reason":"changed","current":{"row":{"id":"scn_a","code":"S09","title":"Server"},"version":7}},
      {"index":1,"reason":"taken"},
      {"index":2,"reason":"taken"},
      {"index":3,"reason":"changed","current":{"row":{"id":"prf_1","project_id":"prj_a","rel_path":"../x"},"version":2}}]})");
  // The server's code, this computer's pending title; a taken row the server lacks goes unless
  // still pending; an unsafe path part is never written, the refusal told all the same.
  EXPECT_EQ(s.query("SELECT id, code, title FROM scenes ORDER BY id"), "scn_a|S09|Mine,scn_c|S08|");
  // The version in the reply is stored with the row even though one of its columns kept the local
  // value.
  EXPECT_EQ(*apply::version(*s.d.read(), "scenes", "scn_a").value(), 7);
  EXPECT_EQ(s.query("SELECT count(*) FROM project_files"), "0");
  EXPECT_EQ(s.query("SELECT tbl, row_id, reason FROM sync_rejected ORDER BY id"),
            "scenes|scn_a|changed,scenes|scn_b|taken,scenes|scn_c|taken,project_files|prf_1|changed");
  // Four refusals, whatever their reasons, make one message with a count.
  EXPECT_EQ(texts(touched), std::vector<std::string>{"Couldn't save 4 changes. They're back as they were."});
  EXPECT_TRUE(merges.empty());
}

TEST(Answered, OtherReasonsAreKeptAsideAndSaidSo) {
  SyncDb s;
  s.put("scenes", "scn_a");
  s.put("canvases", "cnv_x", "insert", R"({"id":"cnv_x"})");
  auto b = take(s);
  // A reason that isn't known is stored as it came. The merge names a winner that is neither in
  // the reply nor in this database, so there is nothing to fold into: it is kept aside under its
  // own reason and no Merge is returned.
  auto [touched, merges] = settle(s, b, R"({"rejected":[{"index":0,"reason":"odd"},
      {"index":1,"reason":"merged","merged_into":"cnv_nowhere"}]})");
  EXPECT_EQ(s.query("SELECT row_id, reason FROM sync_flagged ORDER BY id"), "scn_a|odd,cnv_x|merged_without_winner");
  EXPECT_EQ(texts(touched), std::vector<std::string>{"Couldn't save 2 changes. They're kept on this computer."});
  EXPECT_TRUE(merges.empty());
  // The reply has no first_seq, and the rows set aside leave the outbox too, so nothing is sent
  // again.
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox"), "0");
}

// Each test starts after the fold: SetUp has already settled a reply in which the server chose
// another canvas for the same scene.
struct Canvases : ::testing::Test {
  // This computer's canvas of scene scn_a with one card-less node and one free note.
  void SetUp() override {
    s.pulled(
        "INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_mine', 'prj_a', 'scn_a', "
        "'t0', 't0');"
        "INSERT INTO canvas_nodes (id, canvas_id, kind, x, y, w, h, created_at, updated_at) VALUES "
        "('nod_1', 'cnv_mine', 'group', 0, 0, 100, 100, 't0', 't0');"
        "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) VALUES "
        "('nte_1', 'prj_a', 'cnv_mine', 10, 10, 'n', 'me', 't0', 't0');");
    s.put("canvases", "cnv_mine", "insert", R"({"id":"cnv_mine"})");
    auto b = take(s);
    // The reply brings the winner's whole row, which is not yet in this database, so it can be
    // written before the node and the note are pointed at it.
    auto [touched, found] = settle(s, b, R"({"first_seq":1,"last_seq":1,"rejected":[{"index":0,"reason":"merged",
        "merged_into":"cnv_prj_a_scn_a","current":{"row":{"id":"cnv_prj_a_scn_a","project_id":"prj_a",
        "scene_id":"scn_a","created_at":"t1","updated_at":"t1"},"version":4}}]})");
    merges = found;
  }
  std::string nodes() const { return s.query("SELECT id, canvas_id, x, y FROM canvas_nodes ORDER BY id"); }

  SyncDb s;
  std::vector<worker::Merge> merges;
};

TEST_F(Canvases, TheLoserFoldsIntoTheWinner) {
  EXPECT_EQ(s.query("SELECT id FROM canvases"), "cnv_prj_a_scn_a");
  // The fold changes the canvas and leaves x and y alone. Shifting is a later step, done by
  // offset_merged.
  EXPECT_EQ(nodes(), "nod_1|cnv_prj_a_scn_a|0.0|0.0");
  EXPECT_EQ(s.query("SELECT canvas_id FROM notes"), "cnv_prj_a_scn_a");
  ASSERT_EQ(merges.size(), 1u);
  // The Merge lists the moved nodes and notes by id. Once they share a canvas with the winner's
  // own, nothing else tells the two groups apart.
  EXPECT_EQ(merges[0], (worker::Merge{"cnv_prj_a_scn_a", {"nod_1"}, {"nte_1"}}));
  EXPECT_EQ(*apply::version(*s.d.read(), "canvases", "cnv_prj_a_scn_a").value(), 4);
}

// The same Merge is used twice. With the winner's own node at x 1000, the moved one at 0 is well
// clear of it and nothing changes, so the second call starts from the same positions.
TEST_F(Canvases, MovedNodesShiftOnlyWhenTheyOverlap) {
  s.pulled(
      "INSERT INTO canvas_nodes (id, canvas_id, kind, x, y, w, h, created_at, updated_at) VALUES "
      "('nod_own', 'cnv_prj_a_scn_a', 'group', 1000, 0, 50, 50, 't0', 't0')");
  ASSERT_TRUE(worker::offset_merged(s.d, merges[0]));
  EXPECT_EQ(nodes(), "nod_1|cnv_prj_a_scn_a|0.0|0.0,nod_own|cnv_prj_a_scn_a|1000.0|0.0");
  // Now the groups overlap. The own node's width counts as 200 here, not the stored 50, so its
  // right edge is 250, and with the gap of 80 the moved node goes to 330.
  s.pulled("UPDATE canvas_nodes SET x = 50 WHERE id = 'nod_own'");
  ASSERT_TRUE(worker::offset_merged(s.d, merges[0]));
  // The own group ends at 50 + 200: the moved one starts 80 past it.
  EXPECT_EQ(nodes(), "nod_1|cnv_prj_a_scn_a|330.0|0.0,nod_own|cnv_prj_a_scn_a|50.0|0.0");
  // The note moves by the same 330, from 10 to 340, and so keeps its place beside the node.
  EXPECT_EQ(s.query("SELECT x FROM notes"), "340.0");
}

}  // namespace
