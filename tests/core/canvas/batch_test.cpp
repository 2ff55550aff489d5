// Batches of node and note operations: all or nothing, nesting, the undo guard, revisions and
// the limits of what a batch may write.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/authors/authors.hpp"
#include "core/canvas/rows.hpp"
#include "core/canvas/write.hpp"
#include "core/db/tx.hpp"
#include "core/open/open.hpp"
#include "tests/core/repo/fixture_canvas.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/migrate_to.hpp"

namespace {

namespace json = quorvella_base::json;
namespace write = quorvella_core::canvas::write;
namespace rows = quorvella_core::canvas::rows;
namespace ops = quorvella_core::canvas::ops;
using quorvella_test::at;
using quorvella_test::NodeSeed;
using quorvella_test::NoteSeed;
using quorvella_test::refusal;

// Gives each test a fresh film with the canvas of one scene and one picture, and short ways to
// write a batch as JSON and to read its outcome as text.
class Batch : public quorvella_test::Repo {
 protected:
  Batch() : f(film()), cnv(canvas(f.id, f.s01)), img(image(f.id, run(f.id, f.s01), f.s01)) {}

  // Throws on text that can't be read as operations, so a slip in a test's JSON fails the test
  // instead of passing for a refusal. The refusals compared below therefore come from applying a
  // batch, not from reading it.
  std::vector<ops::CanvasOp> batch(const std::string& text) const {
    auto read = ops::read(json::parse_strict(text).value());
    if (!read) throw std::runtime_error(read.error().message);
    return std::move(read).value();
  }
  // The default tag has no base revision, so the undo guard has nothing to compare with; the
  // origin is the person. An empty canvas id stands for the scene's canvas.
  quorvella_core::Result<write::Applied> apply(const std::string& text, rows::BatchTag tag = {std::nullopt, "you", {}},
                                               const std::string& canvas_id = "") const {
    auto b = batch(text);
    return write::canvas_apply_as(db(), f.id, canvas_id.empty() ? cnv : canvas_id, b, tag);
  }
  // Folds a result into one string, "ok" or the text of the refusal, so that whole tables of cases
  // can be compared.
  std::string outcome(const std::string& text, const std::string& canvas_id = "") const {
    auto r = apply(text, {std::nullopt, "you", {}}, canvas_id);
    return r ? "ok" : refusal(r.error());
  }
  std::string revisions() const {
    return q(fmt::format("SELECT revision || ':' || origin || ':' || touched_json FROM canvas_revisions "
                         "WHERE canvas_id = '{}' ORDER BY revision",
                         cnv));
  }
  // `more` is pasted in as it is, so it must be empty or begin with a comma, as in `,"x":5`.
  // Doubled braces are how the format string writes a single one.
  static std::string create(const std::string& id, const std::string& kind, const std::string& more = "") {
    return fmt::format(R"({{"op":"create","node":{{"id":"{}","kind":"{}"{}}}}})", id, kind, more);
  }
  static std::string move(const std::string& id, const std::string& parent) {
    return fmt::format(R"({{"op":"update","id":"{}","set":{{"parent_id":"{}"}}}})", id, parent);
  }

  // The order matters: the canvas is made from the film, and the picture from the film and its
  // scene.
  quorvella_test::Film f;
  std::string cnv;
  std::string img;
};

TEST_F(Batch, AFailingOperationLeavesNothingOfTheBatch) {
  // The highest outbox number is kept from before the batch, so that even one captured row left
  // behind would show.
  const std::string seq = q("SELECT IFNULL(MAX(seq), 0) FROM sync_outbox");
  // The fault is in the third operation, which takes the id c1 again. By then a card and a group
  // have been made, so there is work to roll back.
  const std::string b = "[" + create("c1", "card", fmt::format(R"(,"image_id":"{}")", img)) + "," + create("g1", "group") +
                        "," + create("c1", "card") + "]";
  EXPECT_EQ(outcome(b), "That id is taken");
  EXPECT_EQ(q("SELECT COUNT(*) FROM canvas_nodes"), "0");
  // Putting a picture on a card likes it, so the like has to be undone along with the card.
  EXPECT_EQ(q(fmt::format("SELECT liked FROM images WHERE id = '{}'", img)), "0");
  EXPECT_EQ(q("SELECT IFNULL(MAX(seq), 0) FROM sync_outbox"), seq);
  EXPECT_EQ(revisions(), "");
  EXPECT_EQ(q(fmt::format("SELECT revision FROM canvases WHERE id = '{}'", cnv)), "0");

  // The same batch without its fault: one revision, the picture liked and its run named once.
  auto second = image(f.id, q(fmt::format("SELECT run_id FROM images WHERE id = '{}'", img)), f.s01);
  auto done = apply("[" + create("c1", "card", fmt::format(R"(,"image_id":"{}")", img)) + "," +
                    create("c2", "card", fmt::format(R"(,"image_id":"{}")", second)) + "," + create("g1", "group") + "]")
                  .value();
  EXPECT_EQ(done.revision, 1);
  EXPECT_EQ(done.liked_runs.size(), 1u);
  EXPECT_TRUE(done.pictures_changed);
  // All three operations share revision 1, with each id they touched.
  EXPECT_EQ(revisions(), R"(1:you:["c1","c2","g1"])");
  EXPECT_EQ(q("SELECT DISTINCT origin FROM sync_outbox WHERE tbl = 'canvas_nodes'"), "you");
}

TEST_F(Batch, TheNestingRulesOfEveryPairOfKinds) {
  // One parent of each kind is stored up front, the shot inside the Shots.
  quorvella_test::node(*this, "card", cnv, {.kind = "card", .image = img});
  quorvella_test::node(*this, "group", cnv);
  quorvella_test::node(*this, "shots", cnv, {.kind = "shots"});
  quorvella_test::node(*this, "shot", cnv, {.kind = "shot", .parent = "shots"});
  // The columns of the table below follow this order; the empty string means no parent, so the
  // node lies on the canvas itself.
  const std::vector<std::string> parents = {"", "card", "group", "shots", "shot"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"card", {"ok", "A card can't hold anything", "ok", "Shots holds shots only", "ok"}},
      {"group",
       {"ok", "A card can't hold anything", "ok", "Shots holds shots only", "A shot holds images only"}},
      {"shot",
       {"A shot goes in Shots", "A card can't hold anything", "A shot goes in Shots", "ok", "A shot holds images only"}},
  };
  for (const auto& [kind, want] : table) {
    for (std::size_t i = 0; i < parents.size(); ++i) {
      std::string more = parents[i].empty() ? "" : fmt::format(R"(,"parent_id":"{}")", parents[i]);
      // A card can't be tried without a picture, and each try gets a new one so that no earlier
      // case has a say in it.
      if (kind == "card") more += fmt::format(R"(,"image_id":"{}")", image(f.id, run(f.id, f.s01), f.s01));
      EXPECT_EQ(outcome("[" + create("new", kind, more) + "]"), want[i]) << kind << " under " << parents[i];
      // Clears the node of a case that went through, as its id would be taken for the next one.
      sql("DELETE FROM canvas_nodes WHERE id = 'new'");
    }
  }
  // Shots: only one, only on a scene's canvas, never inside anything.
  EXPECT_EQ(outcome("[" + create("s2", "shots") + "]"), "This canvas has its Shots already");
  // The canvas has its Shots already, yet the answer is about the group: where a node may go is
  // judged before whether there may be another.
  EXPECT_EQ(outcome("[" + create("s2", "shots", R"(,"parent_id":"group")") + "]"), "Shots can't go inside a group");
  EXPECT_EQ(outcome("[" + create("s2", "shots", R"(,"parent_id":"shot")") + "]"), "A shot holds images only");
  // The two other canvases hold no Shots yet, so these refusals are about the sort of canvas
  // alone.
  EXPECT_EQ(outcome("[" + create("s2", "shots") + "]", canvas(f.id)), "The film canvas has no Shots");
  auto asset = folder(f.id, "asset", "Ada", f.characters);
  EXPECT_EQ(outcome("[" + create("s2", "shots") + "]", canvas(f.id, asset)), "Only scenes have Shots");
}

TEST_F(Batch, AGroupNeverGoesInsideItselfAndAStoredLoopEnds) {
  quorvella_test::node(*this, "g1", cnv);
  quorvella_test::node(*this, "g2", cnv, {.kind = "group", .parent = "g1"});
  quorvella_test::node(*this, "g3", cnv, {.kind = "group", .parent = "g2"});
  // First a direct child, then a grandchild: the search for a loop has to climb the whole chain,
  // not just one step.
  EXPECT_EQ(outcome("[" + move("g1", "g2") + "]"), "A group can't go inside itself");
  EXPECT_EQ(outcome("[" + move("g1", "g3") + "]"), "A group can't go inside itself");
  // Going up the chain is fine: g3 leaves g2 and lies next to it in g1.
  EXPECT_EQ(outcome("[" + move("g3", "g1") + "]"), "ok");

  // Two computers moved a and b under each other at once; sync stored both.
  quorvella_test::node(*this, "a", cnv);
  quorvella_test::node(*this, "b", cnv, {.kind = "group", .parent = "a"});
  // Written straight to the table, because a batch would refuse to make this loop.
  sql("UPDATE canvas_nodes SET parent_id = 'b' WHERE id = 'a'");
  quorvella_test::node(*this, "c", cnv);
  quorvella_test::LogCapture logs;
  // c is no part of the loop, but climbing from a leads to b and back to a. The climb must notice
  // that and stop; it then refuses the move as it does a real loop, and logs the path it went
  // round.
  EXPECT_EQ(outcome("[" + move("c", "a") + "]"), "A group can't go inside itself");
  bool logged = false;
  for (const std::string& line : logs.lines()) logged = logged || line.find("a > b") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(Batch, TheUndoGuardRefusesWhatAnotherOriginChangedSince) {
  sql(fmt::format("UPDATE canvases SET revision = 10 WHERE id = '{}'", cnv));
  // With revision 10 itself on record, the history reaches back to the base the undo names.
  sql(fmt::format("INSERT INTO canvas_revisions VALUES ('{}', 10, 'you', NULL, '[]')", cnv));
  quorvella_test::node(*this, "A", cnv);
  quorvella_test::node(*this, "B", cnv);
  // The undo touches A and B, so a later change to either one stands in its way.
  const std::string undo = R"([{"op":"update","id":"A","set":{"x":1}},{"op":"update","id":"B","set":{"x":1}}])";
  auto guarded = [&](const std::string& origin, const std::string& touched) {
    // Each case starts from the same history: whatever follows revision 10 is dropped, including
    // what an earlier undo added, and one revision 11 is put in its place.
    sql(fmt::format("DELETE FROM canvas_revisions WHERE canvas_id = '{0}' AND revision > 10; "
                    "UPDATE canvases SET revision = 11 WHERE id = '{0}'; "
                    "INSERT INTO canvas_revisions VALUES ('{0}', 11, '{1}', NULL, '{2}')",
                    cnv, origin, touched));
    auto r = apply(undo, {10, "you", "op-1"});
    return r ? "ok" : refusal(r.error());
  };
  const std::string refused = "That changed since (the assistant edited it), so it wasn't undone";
  EXPECT_EQ(guarded("assistant", R"(["B"])"), refused);
  // A pull counts as another origin just as the assistant does, and gets the same words.
  EXPECT_EQ(guarded("pull", R"(["B"])"), refused);
  // The person's own later change to B doesn't stop the undo.
  EXPECT_EQ(guarded("you", R"(["B"])"), "ok");
  // C isn't touched by the undo, so the change to it doesn't matter.
  EXPECT_EQ(guarded("assistant", R"(["C"])"), "ok");
  // A list of touched ids that can't be read, or holds something besides text, counts as touching
  // nothing.
  EXPECT_EQ(guarded("assistant", R"(not json)"), "ok");
  EXPECT_EQ(guarded("assistant", R"(["B",1])"), "ok");
  // The history no longer reaches back to the base.
  sql(fmt::format("DELETE FROM canvas_revisions WHERE canvas_id = '{0}'; UPDATE canvases SET revision = 20 WHERE id = "
                  "'{0}'; INSERT INTO canvas_revisions VALUES ('{0}', 20, 'you', NULL, '[]')",
                  cnv));
  // Only revision 20 is kept, so what happened between 10 and 20 can't be known, and the undo is
  // refused. The refusal comes even though the one kept revision is the person's own.
  auto r = apply(undo, {10, "you", std::nullopt});
  EXPECT_EQ(r ? "ok" : refusal(r.error()), refused);
}

TEST_F(Batch, RevisionsNeverGoBackwardsAndKeepTheNewest500) {
  auto bump = [&](const std::string& touched) {
    // The bump runs on the transaction's connection, so reading the last revision and storing the
    // next are one unit.
    return db().atomic([&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<std::int64_t> {
      std::vector<std::string> ids = {touched};
      return rows::bump(tx.connection(), cnv, {std::nullopt, "pull", std::nullopt}, ids);
    });
  };
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(bump(fmt::format("n{}", i)).value(), i);
  // A pull lowered the synced column: the next revision is still above every kept one.
  sql(fmt::format("UPDATE canvases SET revision = 1 WHERE id = '{}'", cnv));
  // The column says 1 but the highest kept revision is 3, and the greater of the two decides: 3 +
  // 1 = 4.
  EXPECT_EQ(bump("n4").value(), 4);
  EXPECT_EQ(revisions(), R"(1:pull:["n1"],2:pull:["n2"],3:pull:["n3"],4:pull:["n4"])");
  // An empty batch answers with the current revision and doesn't make one.
  EXPECT_EQ(apply("[]").value().revision, 4);
  // Revisions 5 to 501 make 501 in all; with 500 kept, revision 1 is the one dropped.
  for (int i = 5; i <= 501; ++i) ASSERT_TRUE(bump("x"));
  EXPECT_EQ(q(fmt::format("SELECT MIN(revision) || '-' || MAX(revision) || ':' || COUNT(*) FROM canvas_revisions "
                          "WHERE canvas_id = '{}'",
                          cnv)),
            "2-501:500");
}

TEST_F(Batch, TwoWritersGetEveryRevisionOnce) {
  // Both threads write to the same canvas under ids of their own, so the revision is all they
  // contend for.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = apply("[" + create(fmt::format("g{}_{}", t, i), "group") + "]");
        // On failure this ends the loop of its own thread only; the count after the join then
        // falls short as well.
        ASSERT_TRUE(r) << r.error().to_string();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Lowest 1, highest 100 and a count of 100 together mean that no number was skipped or given
  // twice.
  EXPECT_EQ(q(fmt::format("SELECT MIN(revision) || '-' || MAX(revision) || ':' || COUNT(*) FROM canvas_revisions "
                          "WHERE canvas_id = '{}'",
                          cnv)),
            "1-100:100");
}

TEST_F(Batch, TheLimitsOfOneBatch) {
  quorvella_test::node(*this, "shot", cnv, {.kind = "shot"});
  auto other = canvas(f.id);
  // Two nodes marked as deleted, one on another canvas and one on this one, since a create treats
  // their ids differently.
  quorvella_test::node(*this, "marked", other);
  sql("UPDATE canvas_nodes SET deleted_at = 'x' WHERE id = 'marked'");
  quorvella_test::node(*this, "mine", cnv);
  sql("UPDATE canvas_nodes SET deleted_at = 'x' WHERE id = 'mine'");
  auto duration = [&](const std::string& d) {
    return outcome(fmt::format(R"([{{"op":"update","id":"shot","set":{{"data":{{"duration":{}}}}}}}])", d));
  };
  auto data = [&](std::size_t bytes) {
    // {"k":"..."} is 8 bytes around the text.
    return outcome("[" + create(fmt::format("d{}", bytes), "group", fmt::format(R"(,"data":{{"k":"{}"}})", std::string(bytes - 8, 'a'))) + "]");
  };
  // 10,000 deletes of nodes that don't exist. The refusal is about the first missing node, so the
  // number of operations alone doesn't get a batch refused.
  const std::string big_ops = [] {
    std::string out = "[";
    for (int i = 0; i < 10000; ++i) out += (i ? "," : "") + fmt::format(R"({{"op":"delete","id":"n{}"}})", i);
    return out + "]";
  }();
  // The batches run as the list is built, in the order written, and are only compared afterwards.
  // Both ends of the duration, 500 and 600000, are allowed; a fraction or a number given as text
  // is refused in the same words as one out of range. The deleted id "mine" can be made again on
  // its own canvas, while "marked" stays taken because it belongs to another.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {duration("500"), "ok"},
      {duration("600000"), "ok"},
      {duration("499"), "A shot plays for 0.5 s to 10 min"},
      {duration("600001"), "A shot plays for 0.5 s to 10 min"},
      {duration("1500.5"), "A shot plays for 0.5 s to 10 min"},
      {duration("\"500\""), "A shot plays for 0.5 s to 10 min"},
      {outcome("[" + create("gd", "group", R"(,"data":{"duration":500})") + "]"), "Only shots have a duration"},
      {data(4096), "ok"},
      {data(4097), "Extra data must be an object under 4 KB"},
      {outcome("[" + create("arr", "group", R"(,"data":[1])") + "]"), "Extra data must be an object under 4 KB"},
      {outcome("[" + create(std::string(64, 'i'), "group") + "]"), "ok"},
      {outcome("[" + create(std::string(65, 'i'), "group") + "]"), "That id isn't valid"},
      {outcome("[" + create("a.b", "group") + "]"), "That id isn't valid"},
      {outcome("[" + create("mine", "group", R"(,"x":5)") + "]"), "ok"},
      {outcome("[" + create("marked", "group") + "]"), "That id is taken"},
      {outcome("[" + create("nan", "group", R"(,"w":-1)") + "]"), "A size can't be negative"},
      {outcome(R"([{"op":"delete","id":"gone"}])"), "That item isn't on this canvas"},
      {outcome(big_ops), "That item isn't on this canvas"},
  };
  // Cases are counted from 0 in the message, so "case 2" is the duration of 499.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  // Making the node again brings the stored row back with the new values: the mark is gone, x is 5
  // and the creation time isn't the old one.
  EXPECT_EQ(q("SELECT created_at != '" + at(1) + "' AND deleted_at IS NULL AND x = 5 FROM canvas_nodes WHERE id = 'mine'"),
            "1");

  // Empty batches and a viewer's batches make no revision.
  const std::string before = revisions();
  const std::int64_t rev = apply("[]").value().revision;
  sql(fmt::format("UPDATE projects SET account_id = 'acc', role = 'viewer' WHERE id = '{}'", f.id));
  // The viewer's note is accepted, but the answer carries the revision from before it.
  EXPECT_EQ(apply(R"([{"op":"note_create","note":{"id":"vn","x":0,"y":0,"text":"hi"}}])").value().revision, rev);
  EXPECT_EQ(revisions(), before);
  // The canvas is looked up even when there is nothing to apply to it.
  EXPECT_EQ(outcome("[]", "cnv_none"), "That canvas is gone");
}

// Adds a way to try a note with just the fields a case is about.
class Notes : public Batch {
 protected:
  // A note create of id "n1", "n2", ...; `more` (",key:value...") replaces the defaults.
  std::string note(const std::string& more) {
    // The counter goes up for refused notes too, so the number in an id is the number of the call:
    // case 4 of a table, counted from 0, is n5.
    json::object n = json::parse_strict(fmt::format(R"({{"id":"n{}","x":0,"y":0,"text":"hi"}})", ++n_))
                         .value()
                         .as_object();
    if (!more.empty()) {
      // Drops the leading comma and merges key by key, so a given "text" replaces the default
      // instead of standing beside it.
      const json::value given = json::parse_strict("{" + more.substr(1) + "}").value();
      for (const auto& kv : given.as_object()) n[kv.key()] = kv.value();
    }
    return outcome(R"([{"op":"note_create","note":)" + json::write(n) + "}]");
  }
  int n_ = 0;
};

TEST_F(Notes, WhatANoteMaySayWhereItSticksAndWhoSignsIt) {
  quorvella_test::node(*this, "card", cnv, {.kind = "card", .image = img});
  quorvella_test::node(*this, "group", cnv);
  const std::string accents(4000, 'e');
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so 4000 of them are 8000 bytes. That they
  // pass shows that the limit counts characters.
  for (int i = 0; i < 4000; ++i) wide += "\xc3\xa9";
  // The spaces round the longest text don't count towards its 4000, as a note is trimmed before it
  // is measured; one more letter is too much. On an image x and y run from 0 to 1 with both ends
  // allowed, so 1 passes and 1.01 doesn't. 30 February has the form of a date but isn't one, and
  // is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {note(R"(,"text":" \n word \t")"), "ok"},
      {note(R"(,"text":"   ")"), "A note needs some words"},
      {note(",\"text\":\"  " + wide + " \""), "ok"},
      {note(",\"text\":\"" + wide + "e\""), "Notes are at most 4000 characters"},
      {note(fmt::format(R"(,"image_id":"{}","x":1,"y":0)", img)), "ok"},
      {note(fmt::format(R"(,"image_id":"{}","x":1.01,"y":0.5)", img)), "A note on an image sits inside it"},
      {note(R"(,"node_id":"card")"), "A note on a card belongs to its image"},
      {note(fmt::format(R"(,"node_id":"group","image_id":"{}")", img)), "A note sticks to one thing"},
      {note(R"(,"node_id":"group")"), "ok"},
      {note(R"(,"image_id":"img_none")"), "That image isn't in this project"},
      {note(R"(,"created_at":"2024-05-01T10:00:00+02:00")"), "ok"},
      {note(R"(,"created_at":"2024-02-30T10:00:00Z")"), "That time isn't valid"},
      {note(R"(,"done_at":"yesterday")"), "That time isn't valid"},
      {note(R"(,"author_id":"u1")"), "You can only sign notes as yourself"},
      {note(",\"author\":\"" + std::string(81, 'a') + "\""), "That author name is too long"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "case " << i;
  EXPECT_EQ(q("SELECT text FROM notes WHERE id = 'n1'"), "word");
  // A note on a picture belongs to no canvas; its place is relative to the picture.
  EXPECT_EQ(q("SELECT IFNULL(canvas_id, '-') || ':' || x FROM notes WHERE id = 'n5'"), "-:1.0");
  // The time is kept as it was given, offset and all, and not turned into UTC.
  EXPECT_EQ(q("SELECT created_at FROM notes WHERE id = 'n11'"), "2024-05-01T10:00:00+02:00");
  // Signed out without a display name, notes are the person's own "you".
  EXPECT_EQ(q("SELECT author || ':' || IFNULL(author_id, '-') FROM notes WHERE id = 'n1'"), "you:-");

  // Signed in, the signer's own id is taken; a bad date rolls the whole batch back.
  sql("INSERT INTO settings (key, value) VALUES ('user_id', 'u1')");
  EXPECT_EQ(note(R"(,"author_id":"u1")"), "ok");
  // The table above used n1 to n15, so this note is n16.
  EXPECT_EQ(q("SELECT IFNULL(author_id, '-') FROM notes WHERE id = 'n16'"), "u1");
  EXPECT_EQ(outcome(R"([{"op":"note_create","note":{"id":"k1","x":0,"y":0,"text":"a"}},
    {"op":"note_create","note":{"id":"k2","x":0,"y":0,"text":"b","done_at":"2024-13-01T00:00:00Z"}}])"),
            "That time isn't valid");
  EXPECT_EQ(q("SELECT COUNT(*) FROM notes WHERE id LIKE 'k%'"), "0");
}

TEST_F(Notes, DoneTwiceKeepsTheFirstTimeAndNotesMoveBetweenTargets) {
  quorvella_test::node(*this, "group", cnv);
  ASSERT_EQ(note(R"(,"node_id":"group")"), "ok");
  ASSERT_EQ(outcome(R"([{"op":"note_update","id":"n1","set":{"done":true}}])"), "ok");
  const std::string first = q("SELECT done_at FROM notes WHERE id = 'n1'");
  ASSERT_EQ(outcome(R"([{"op":"note_update","id":"n1","set":{"done":true,"x":3}}])"), "ok");
  // The second "done" moved the note but left the first time standing, and the note still sticks
  // to the group.
  EXPECT_EQ(q("SELECT done_at || ':' || node_id || ':' || x FROM notes WHERE id = 'n1'"), first + ":group:3.0");
  // Naming a new target lets go of the old one without being told to: both the node and the canvas
  // are cleared.
  ASSERT_EQ(outcome(fmt::format(R"([{{"op":"note_update","id":"n1","set":{{"image_id":"{}","x":0.5,"y":0.5}}}}])", img)),
            "ok");
  EXPECT_EQ(q("SELECT IFNULL(node_id, '-') || ':' || IFNULL(canvas_id, '-') FROM notes WHERE id = 'n1'"), "-:-");
  // A note on a picture is reachable from any canvas of the film; one on another canvas is not.
  EXPECT_EQ(outcome(R"([{"op":"note_update","id":"n1","set":{"done":false}}])", canvas(f.id)), "ok");
  EXPECT_EQ(q("SELECT IFNULL(done_at, 'open') FROM notes WHERE id = 'n1'"), "open");
  quorvella_test::note(*this, "elsewhere", f.id, NoteSeed{.canvas = canvas(f.id, folder(f.id, "scene", "S02"))});
  // The note exists, on the canvas of S02. From this canvas it can't be reached, and the answer is
  // the same as for a deleted one.
  EXPECT_EQ(outcome(R"([{"op":"note_delete","id":"elsewhere"}])"), "That note is gone");
  EXPECT_EQ(outcome(R"([{"op":"delete","id":"group"}])"), "ok");
}

// A name that is given wins once trimmed. Signed in, a blank name or the plain "you" isn't enough,
// and the name is looked up instead, down to "Operator" when there is nothing to go by.
TEST(Authors, TheNameANoteIsSignedWith) {
  quorvella_test::TempDir dir;
  auto db = quorvella_core::open::open_account(dir / "q.db").value();
  auto name = [&](const std::optional<std::string>& given) {
    return quorvella_core::authors::name(*db.conn(), given).value();
  };
  const char* saved = std::getenv("USER");
  // Copied at once, because setenv and unsetenv may invalidate the pointer that getenv returned.
  const std::string user = saved ? saved : "";
  // Still signed out here, so "you" is good enough and stays.
  EXPECT_EQ(name(" you "), "you");
  EXPECT_EQ(name(" Bo "), "Bo");
  quorvella_test::exec(*db.conn(), "INSERT INTO settings (key, value) VALUES ('user_id', 'u1')");
  setenv("USER", "tester", 1);
  // Now that there is an account, "you" would mean someone else on each computer, so the user name
  // of the system stands in for it.
  EXPECT_EQ(name("you"), "tester");
  unsetenv("USER");
  EXPECT_EQ(name(std::nullopt), "Operator");
  setenv("USER", "", 1);  // set but empty: no blank author
  EXPECT_EQ(name(std::nullopt), "Operator");
  quorvella_test::exec(*db.conn(), "INSERT INTO user_settings (user_id, key, value) VALUES ('u1', 'display_name', ' Ada ')");
  // Spaces alone count as no name, and the display name saved for u1 is found and trimmed.
  EXPECT_EQ(name("  "), "Ada");
  if (saved) setenv("USER", user.c_str(), 1);
}

TEST_F(Notes, CanvasNoteFindsAMarkedNote) {
  quorvella_test::note(*this, "old", f.id, NoteSeed{.canvas = cnv, .text = "t", .author = "Bo", .author_id = "u2"});
  // The row is only marked, not removed, so who wrote the note can still be told.
  sql("UPDATE notes SET deleted_at = 'x' WHERE id = 'old'");
  auto who = quorvella_core::authors::canvas_note(*db().conn(), f.id, "old").value();
  ASSERT_TRUE(who);
  EXPECT_EQ(who->name, "Bo");
  EXPECT_EQ(who->author_id, "u2");
  // The note must be of the project that is asked about; for another one the answer is empty, not
  // an error.
  EXPECT_FALSE(quorvella_core::authors::canvas_note(*db().conn(), "prj_other", "old").value());
}

}  // namespace
