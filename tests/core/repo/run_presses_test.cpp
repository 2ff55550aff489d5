/*
 * Checks how runs that share a batch_id are read as one press: folded into a single record,
 * listed, counted for settings and reuse, summed for automatic spending and looked up when
 * reconciling. The tests insert rows through the fixture's helpers, adjust columns with raw SQL
 * and then call the repository functions on the same database. Those functions are handed a run
 * record, so get() has to come after the SQL that shapes the row. A wrapped connection lets one
 * test change rows between two reads of a single call.
 */
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace runs = quorvella_core::repo::runs;
using quorvella_core::Error;
using quorvella_core::models::RunStatus;
using quorvella_test::at;

// googletest builds the fixture anew for each test, so f is a fresh film every time; a test that
// needs a second film makes its own.
class RunPresses : public quorvella_test::Records {
 protected:
  quorvella_test::Film f = film();

  // A member of a picture press of `count` pictures.
  std::string member(const std::string& batch, const std::string& status, int n, int count = 1) {
    // at(n) is the creation time, so a smaller n makes an older member. The tests rely on this to
    // say which member leads the press.
    const std::string id = run(f.id, f.s01, status, at(n));
    // json_set replaces $.count alone and leaves the other settings as run() stored them.
    sql(fmt::format("UPDATE runs SET batch_id = '{}', settings_json = json_set(settings_json, '$.count', {}) "
                    "WHERE id = '{}'",
                    batch, count, id));
    return id;
  }
  quorvella_core::models::Run get(const std::string& id) const { return run_record(id); }
};

TEST_F(RunPresses, AWholePressIsItsOldestVisibleMemberWithEveryonesPictures) {
  const std::string c1 = member("c", "done", 1, 2);
  const std::string c2 = member("c", "running", 2, 3);
  const std::string c3 = member("c", "done", 3, 5);
  const std::string p1 = image(f.id, c1, f.s01);
  const std::string p2 = image(f.id, c2, f.s01);
  // The hidden member keeps its row and its batch_id, yet neither its 5 nor its picture may reach
  // the folded run.
  hide("runs", c3);
  image(f.id, c3, f.s01);

  // Asking through the oldest member or a younger one has to give the same press, so the result
  // can't depend on which run the caller holds.
  for (const std::string& any : {c1, c2}) {
    auto whole = runs::whole_press(db(), get(any));
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole.value().id, c1);
    // 2 from c1 plus 3 from c2; with the hidden c3 it would be 10.
    EXPECT_EQ(whole.value().settings.count, 5u);
    // c1 is done, but c2 is still running, and one member in flight keeps the whole press in
    // flight.
    EXPECT_EQ(whole.value().status, RunStatus::Running);
    ASSERT_EQ(whole.value().images.size(), 2u);
    EXPECT_EQ(whole.value().images[0].id + whole.value().images[1].id, p1 + p2);
  }

  // Nothing in flight: done once a picture arrived, else the first member's status.
  const std::string f1 = member("f", "failed", 4);
  const std::string f2 = member("f", "failed", 5);
  EXPECT_EQ(runs::whole_press(db(), get(f2)).value().status, RunStatus::Failed);
  // The picture belongs to f2 while the next line asks through f1: a picture of any visible member
  // turns the failed press into a done one.
  image(f.id, f2, f.s01);
  EXPECT_EQ(runs::whole_press(db(), get(f1)).value().status, RunStatus::Done);

  // One visible member, or a video press: the run as it was passed.
  const std::string alone = member("a", "running", 6, 4);
  // The sibling is hidden, so nothing is left to fold and the run keeps its own count of 4.
  hide("runs", member("a", "done", 7));
  EXPECT_EQ(runs::whole_press(db(), get(alone)).value().settings.count, 4u);
  const std::string v1 = member("v", "done", 8);
  member("v", "done", 9);
  sql(fmt::format("UPDATE runs SET settings_json = json_set(settings_json, '$.video', json('{{\"duration\":5}}')) "
                  "WHERE batch_id = 'v'"));
  // Fetched after the update, because the record must already carry the video settings for the
  // press to count as a video one.
  auto video = get(v1);
  ASSERT_TRUE(video.settings.video);
  EXPECT_EQ(runs::whole_press(db(), video).value().id, v1);
  // Two video members stay two runs: the count is v1's own 1, not 2.
  EXPECT_EQ(runs::whole_press(db(), video).value().settings.count, 1u);
}

// The database as a caller lends it, with `before` run just ahead of the writer's second loan:
// whole_press takes the writer for the member ids, lets it go, then takes it for each member's row.
class SecondLoan final : public quorvella_core::db::Conn {
 public:
  SecondLoan(const quorvella_core::db::Db& db, std::function<void()> before) : db_(db), before_(std::move(before)) {}
  quorvella_core::db::ConnRef conn() const override {
    // The callback runs before this loan is taken from db_, so its own SQL doesn't run while the
    // loan is held. The counter makes it fire once, however many loans follow.
    if (++loans_ == 2) before_();
    return db_.conn();
  }
  quorvella_core::db::ReadRef read() const override { return db_.read(); }

 private:
  // Held by reference, so the database has to outlive this object.
  const quorvella_core::db::Db& db_;
  std::function<void()> before_;
  // Mutable because conn() is const in the interface but has to count its calls.
  mutable int loans_ = 0;
};

// The two oldest members vanish after their ids were read. The fold must then fail as a whole
// instead of returning a press made of d3 alone.
TEST_F(RunPresses, AMemberDeletedBetweenTheTwoReadsFailsTheFoldAsNotFound) {
  const std::string d1 = member("d", "done", 1, 1);
  const std::string d2 = member("d", "done", 2, 2);
  const std::string d3 = member("d", "running", 3, 3);
  image(f.id, d1, f.s01);
  image(f.id, d2, f.s01);
  image(f.id, d3, f.s01);
  SecondLoan racing(db(), [&] {
    // Pictures are deleted before the runs they name. The numbered placeholders let both
    // statements reuse the same two ids.
    sql(fmt::format("DELETE FROM images WHERE run_id IN ('{0}', '{1}'); DELETE FROM runs WHERE id IN ('{0}', '{1}')",
                    d1, d2));
  });
  auto whole = runs::whole_press(racing, get(d3));
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().is(quorvella_core::Error::Kind::NotFound)) << whole.error().to_string();
  // d1 is the oldest member and the first whose row is looked up, so the error names it and not
  // d2.
  EXPECT_EQ(whole.error().to_string(), "not found: run " + d1);
}

TEST_F(RunPresses, EachPressIsListedOnceWhereItsFirstMemberStands) {
  const std::string c1 = member("c", "done", 1);
  const std::string b = run(f.id, f.s01, "done", at(2));
  const std::string c2 = member("c", "done", 3);
  const std::string v1 = member("v", "done", 4);
  const std::string v2 = member("v", "done", 5);
  sql("UPDATE runs SET settings_json = json_set(settings_json, '$.video', json('{\"duration\":5}')) WHERE batch_id = 'v'");
  auto folded = runs::whole_presses(db(), {get(c2), get(b), get(c1), get(v2), get(v1)});
  ASSERT_TRUE(folded) << folded.error().to_string();
  std::vector<std::string> ids;
  for (const quorvella_core::models::Run& r : folded.value()) ids.push_back(r.id + "/" + std::to_string(r.settings.count));
  // The press c takes the place of c2, the first of its members in the list, but shows the id of
  // its oldest member c1 and the count 1 + 1. Video runs are not folded and keep their places.
  EXPECT_EQ(ids, (std::vector<std::string>{c1 + "/2", b + "/1", v2 + "/1", v1 + "/1"}));
}

TEST_F(RunPresses, PressSettingsCountTheWholePressAndReuseRefusesWhatHasNoPrompt) {
  const std::string one = member("p", "done", 1, 1);
  for (int n = 2; n <= 4; ++n) member("p", "done", n, 1);
  hide("runs", member("p", "done", 5, 1));
  // Five runs of one picture each, the hidden one included: unlike whole_press, settings count
  // what was asked for, not what is still visible.
  EXPECT_EQ(runs::press_settings(db(), get(one)).value().count, 5u);
  const std::string four = member("q", "done", 6, 4);
  member("q", "done", 7, 4);
  // Two members that each ask for 4 give 4, not 8.
  EXPECT_EQ(runs::press_settings(db(), get(four)).value().count, 4u);
  EXPECT_EQ(runs::reuse_settings(db(), f.id, one).value().count, 5u);

  const auto g = film("Other");
  const std::string added = run(f.id, f.s01, "done", at(8));
  sql(fmt::format("UPDATE runs SET source = 'added' WHERE id = '{}'", added));
  // The run exists, but in film f; asked for from g it is refused, whereas an id that matches no
  // run is a NotFound error.
  EXPECT_EQ(quorvella_test::refusal(runs::reuse_settings(db(), g.id, one).error()), "That batch isn't in this project");
  EXPECT_EQ(quorvella_test::refusal(runs::reuse_settings(db(), f.id, added).error()),
            "Added images have no prompt to reuse");
  EXPECT_TRUE(runs::reuse_settings(db(), f.id, "run_none").error().is(Error::Kind::NotFound));
}

TEST_F(RunPresses, AutomaticSpendingCountsWhatMayHaveReachedFal) {
  const auto g = film("Other");
  struct Case {
    std::string status;
    std::string note;  // "" for none
    bool request;
    bool auto_started;
    int created;
    bool counted;
  };
  // A cancelled run without a request id is left out only with the note that says nothing was
  // charged; with another note or none it counts, as it may have been charged. A failed run counts
  // only if it has a request id.
  const Case cases[] = {
      {"done", "", true, true, 5, true},
      {"done", "", true, false, 5, false},  // confirmed by the person
      {"done", "", true, true, 1, false},   // before the moment
      {"done", "", true, true, 2, true},    // at the moment
      {"failed", "", false, true, 5, false},
      {"failed", "", true, true, 5, true},
      {"cancelled", "Cancelled before it started. Nothing was charged.", false, true, 5, false},
      {"cancelled", "Cancelled. It may still be charged.", false, true, 5, true},
      {"cancelled", "", false, true, 5, true},
      {"running", "", false, true, 5, true},
  };
  double expected = 0;
  double cost = 1;
  for (const Case& c : cases) {
    // Doubling from 2 up to 1024 makes each subset of cases add up to a different total, so a
    // wrong sum shows which case was misjudged. The counted ones give 2 + 16 + 64 + 256 + 512 +
    // 1024 = 1874.
    cost *= 2;  // each case its own bit
    // The first case goes into the other film, so the total has to span films. Comparing addresses
    // works because c is a reference into the array.
    const std::string id = run(&c == &cases[0] ? g.id : f.id, f.s01, c.status, at(c.created));
    sql(fmt::format("UPDATE runs SET est_cost_usd = {}, auto_started = {}, status_note = {}, fal_request_id = {} "
                    "WHERE id = '{}'",
                    cost, c.auto_started ? 1 : 0, c.note.empty() ? "NULL" : "'" + c.note + "'",
                    c.request ? "'req'" : "NULL", id));
    if (c.counted) expected += cost;
  }
  // Hiding a run doesn't take back its cost. 4096 is more than all ten cases together, 2046, so it
  // can't be mistaken for a mix of them.
  hide("runs", run(f.id, f.s01, "done", at(6)));
  sql("UPDATE runs SET auto_started = 1, est_cost_usd = 4096 WHERE hidden_at IS NOT NULL");
  expected += 4096;
  run(f.id, f.s01, "done", at(7));  // no estimate
  // The runs above all have a cost, so this reaches just the last one, whose missing estimate must
  // add nothing and not spoil the sum.
  sql("UPDATE runs SET auto_started = 1 WHERE est_cost_usd IS NULL");
  EXPECT_EQ(runs::auto_spend_since(db(), at(2)).value(), expected);
  // With no run at or after the moment the answer is 0.0, not an error.
  EXPECT_EQ(runs::auto_spend_since(db(), at(9)).value(), 0.0);
}

TEST_F(RunPresses, BatchesThatMadeNothing) {
  const std::string single = run(f.id, f.s01, "failed", at(1));
  EXPECT_TRUE(runs::batch_made_nothing(db(), get(single)).value());
  const std::string a = member("b", "failed", 2);
  member("b", "failed", 3);
  EXPECT_TRUE(runs::batch_made_nothing(db(), get(a)).value());
  // A picture counts as made even when it is hidden.
  hide("images", image(f.id, a, f.s01));
  EXPECT_FALSE(runs::batch_made_nothing(db(), get(a)).value());
}

// The run being reconciled is left out of its own list, a run of another film is in it, and one
// without a request id adds no entry.
TEST_F(RunPresses, ReconcilingSeesEveryOtherRunsRequestsAndWhatWasSent) {
  const auto g = film("Other");
  const std::string mine = run(f.id, f.s01, "unknown");
  const std::string sibling = run(f.id, f.s01, "done");
  const std::string elsewhere = run(g.id, g.s01, "done");
  run(f.id, f.s01, "done");
  sql(fmt::format("UPDATE runs SET fal_request_id = 'req_' || id WHERE id IN ('{}', '{}', '{}')", mine, sibling,
                  elsewhere));
  auto known = runs::known_requests_since(db(), mine);
  ASSERT_TRUE(known);
  // Both sides are sorted, so the test leaves the order of the answer open.
  std::sort(known.value().begin(), known.value().end());
  std::vector<std::string> expected = {"req_" + sibling, "req_" + elsewhere};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(known.value(), expected);
}

TEST_F(RunPresses, TheAssistantsChangedRunsCompareByTime) {
  const std::string a = run(f.id, f.s01, "done");
  const std::string b = run(f.id, f.s01, "done");
  const std::string c = run(f.id, f.s01, "done");
  run(f.id, f.s01, "done");  // the person's
  sql(fmt::format("UPDATE runs SET origin = 'assistant', updated_at = CASE id WHEN '{0}' THEN '2024-01-01T00:00:02Z' "
                  "WHEN '{1}' THEN '2024-01-01T00:00:01.500Z' ELSE '2024-01-01T00:00:00.900000000Z' END "
                  "WHERE id IN ('{0}', '{1}', '{2}')",
                  a, b, c));
  // The bound is second 1: b at 1.5 and a at 2 pass, c at 0.9 doesn't. b comes first because it
  // changed earlier, though a was inserted first. The fractions differ in length on purpose of the
  // comparison.
  EXPECT_EQ(runs::assistant_runs_updated_since(db(), "2024-01-01T00:00:01.000000000Z").value(),
            (std::vector<std::string>{b, a}));
}

}  // namespace
