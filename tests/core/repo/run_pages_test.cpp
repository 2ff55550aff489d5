/*
 * Checks how runs are read back: by folder page, as a film's list, by id and by status. The tests
 * seed rows through the fixture or raw SQL, call a reader and mostly compare its answer as one
 * short text of run and picture ids, so that order, membership and pictures are checked together.
 * The expected order rests on the times given with at(n). Further on, broken rows and a broken
 * view separate a run that is skipped from a failure that must stop the list, and the last tests
 * cover the lost flag and the decoding of cursors.
 */
#include <algorithm>
#include <functional>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"
#include "gen/press/press.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// The text an error carries, without its kind.
std::string said(const quorvella_core::Error& e) { return e.text() ? *e.text() : e.to_string(); }

namespace runs = quorvella_core::repo::runs;
namespace json = quorvella_base::json;
using quorvella_core::Error;
using quorvella_core::models::Run;
using quorvella_core::models::RunStatus;
using quorvella_test::at;

// "run:picture,picture" per run, in the answer's order.
std::string shown(const std::vector<Run>& list) {
  std::string out;
  for (const Run& r : list) {
    // A run without pictures still prints its colon. Two runs, the second with pictures a and b,
    // read "r1: r2:a,b".
    out += (out.empty() ? "" : " ") + r.id + ":";
    for (std::size_t i = 0; i < r.images.size(); ++i) out += (i ? "," : "") + r.images[i].id;
  }
  return out;
}

class RunPages : public quorvella_test::Records {
 protected:
  // Built with the fixture, after its base class. GoogleTest makes a new fixture for each test, so
  // runs from one test don't show in another's pages.
  quorvella_test::Film f = film();

  // `before` asks for runs older than the cursor, `since` for that run and newer ones. A failed
  // read comes back as text, so it shows up in the comparison instead of ending the test.
  std::string page(const std::string& folder, bool liked = false, std::optional<runs::RunCursor> before = {},
                   std::optional<runs::RunCursor> since = {}, std::int64_t limit = 200) const {
    auto p = runs::scene_runs_page(db(), f.id, folder, liked, before, since, limit);
    if (!p) return "error: " + p.error().to_string();
    return shown(p.value());
  }
};

TEST_F(RunPages, APageShowsTheRunsAndOnlyThePicturesFiledUnderItsFolders) {
  const std::string s02 = folder(f.id, "scene", "S02");
  const std::string asset = folder(f.id, "asset", "Mira", f.characters);
  const std::string live = folder(f.id, "variant", "Coat", asset, 0);
  const std::string gone = folder(f.id, "variant", "Hat", asset, 1);
  mark_deleted(gone);

  // Times rise from at(1) to at(9) in the order the runs are made, so a page, newest first, lists
  // them from the bottom up.
  const std::string moved = run(f.id, f.s01, "done", at(1));  // every picture went to S02
  const std::string m1 = image(f.id, moved, s02);
  const std::string split = run(f.id, f.s01, "done", at(2));  // one picture left, one moved
  const std::string sp1 = image(f.id, split, f.s01);
  const std::string sp2 = image(f.id, split, s02);
  const std::string in_variant = run(f.id, live, "done", at(3));
  const std::string v1 = image(f.id, in_variant, live);
  const std::string in_gone = run(f.id, gone, "done", at(4));
  const std::string g1 = image(f.id, in_gone, gone);
  const std::string gone_but_filed = run(f.id, gone, "done", at(5));
  const std::string g2 = image(f.id, gone_but_filed, gone);
  const std::string filed = image(f.id, gone_but_filed, asset);
  const std::string all_hidden = run(f.id, f.s01, "done", at(6));
  hide("images", image(f.id, all_hidden, f.s01));
  // Neither this run nor the one before it has a visible picture. The running one has none yet and
  // stays on the page as "id:", while the done one whose only picture is hidden drops out.
  const std::string waiting = run(f.id, f.s01, "running", at(7));
  const std::string hidden_run = run(f.id, f.s01, "done", at(8));
  image(f.id, hidden_run, f.s01);
  hide("runs", hidden_run);
  const std::string video = run(f.id, f.s01, "running", at(9));
  // Pages and the film's list are for picture runs, so this one must be missing from both although
  // it is the newest.
  sql(fmt::format("UPDATE runs SET media = 'video' WHERE id = '{}'", video));

  EXPECT_EQ(page(f.s01), fmt::format("{}: {}:{}", waiting, split, sp1));
  // Both runs were made in S01. They are on this page only through the pictures moved here, and
  // each shows just those.
  EXPECT_EQ(page(s02), fmt::format("{}:{} {}:{}", split, sp2, moved, m1));
  // The asset's page takes in its live variants but not the deleted one: in_gone is missing, and
  // gone_but_filed shows the picture filed under the asset without g2.
  EXPECT_EQ(page(asset), fmt::format("{}:{} {}:{}", gone_but_filed, filed, in_variant, v1));
  // A deleted folder's own page still shows what was made or filed there.
  EXPECT_EQ(page(gone), fmt::format("{}:{} {}:{}", gone_but_filed, g2, in_gone, g1));
  EXPECT_EQ(page("scn_nowhere"), "");

  // Liked: only runs with a liked visible picture here, carrying only those.
  sql(fmt::format("UPDATE images SET liked = 1 WHERE id IN ('{}', '{}')", sp2, v1));
  EXPECT_EQ(page(s02, true), fmt::format("{}:{}", split, sp2));
  // The liked picture of `split` is in S02, so it doesn't count here, and `waiting`, with no
  // picture at all, goes as well.
  EXPECT_EQ(page(f.s01, true), "");
  EXPECT_EQ(page(asset, true), fmt::format("{}:{}", in_variant, v1));

  // The film's list: every picture run not hidden, newest first, with every visible picture.
  auto list = runs::list_runs(db(), f.id, -1);
  ASSERT_TRUE(list);
  // Nine runs were made. The hidden one and the video one are left out, which leaves seven.
  EXPECT_EQ(list.value().size(), 7u);
  EXPECT_EQ(list.value().front().id, waiting);
  // Newest first, index 5 is the run at(2). Unlike on a folder page, both of its pictures show,
  // wherever they are filed.
  EXPECT_EQ(shown({list.value()[5]}), fmt::format("{}:{},{}", split, sp1, sp2));

  // A hidden run is in no list, but it is there by id.
  auto one = runs::get_run(db(), hidden_run);
  ASSERT_TRUE(one);
  EXPECT_EQ(one.value().images.size(), 1u);
}

TEST_F(RunPages, CursorsPageByTimeThenIdAndLimitsAreTakenAsGiven) {
  // Three runs at one time stamp and one older: page order is the greater id first.
  const std::string old = run(f.id, f.s01, "running", at(1));
  std::vector<std::string> same = {run(f.id, f.s01, "running", at(2)), run(f.id, f.s01, "running", at(2)),
                                   run(f.id, f.s01, "running", at(2))};
  // After this, same[0] to same[2] stand in page order, whatever ids the runs were given.
  std::sort(same.begin(), same.end(), std::greater<>());
  EXPECT_EQ(page(f.s01), fmt::format("{}: {}: {}: {}:", same[0], same[1], same[2], old));
  // 0 really means no runs and -1 means no limit; neither falls back to a default size.
  EXPECT_EQ(page(f.s01, false, std::nullopt, std::nullopt, 0), "");
  EXPECT_EQ(page(f.s01, false, std::nullopt, std::nullopt, -1), page(f.s01));
  EXPECT_EQ(page(f.s01, false, std::nullopt, std::nullopt, 2), fmt::format("{}: {}:", same[0], same[1]));

  const runs::RunCursor first{at(2), same[0]};
  const runs::RunCursor second{at(2), same[1]};
  // `before` leaves out the cursor's own run. All three runs share at(2), so the id has to break
  // the tie: after same[0] comes same[1], not the older run.
  EXPECT_EQ(page(f.s01, false, first, std::nullopt, 1), fmt::format("{}:", same[1]));
  EXPECT_EQ(page(f.s01, false, second), fmt::format("{}: {}:", same[2], old));
  // `since` includes the cursor's own run, so same[1] is in the answer. A caller that adds such a
  // page to what it already has must expect that run twice.
  EXPECT_EQ(page(f.s01, false, std::nullopt, second, -1), fmt::format("{}: {}:", same[0], same[1]));
  // A run that arrived meanwhile comes with a since page.
  const std::string fresh = run(f.id, f.s01, "running", at(3));
  EXPECT_EQ(page(f.s01, false, std::nullopt, first, -1), fmt::format("{}: {}:", fresh, same[0]));
  // Both cursors: the runs between them.
  EXPECT_EQ(page(f.s01, false, runs::RunCursor{at(3), fresh}, runs::RunCursor{at(2), same[2]}, -1),
            fmt::format("{}: {}: {}:", same[0], same[1], same[2]));
}

TEST_F(RunPages, AnUnreadableRunIsLeftOutOfListsOnceButFailsById) {
  const std::string good = run(f.id, f.s01, "running", at(1));
  const std::string bad = run(f.id, f.s01, "running", at(2));
  // The row stays valid for SQL and fails only when its settings are decoded.
  sql(fmt::format("UPDATE runs SET settings_json = 'not json' WHERE id = '{}'", bad));
  quorvella_test::LogCapture log;
  EXPECT_EQ(page(f.s01), good + ":");
  auto warnings = [&] {
    int n = 0;
    // find() gives a bool that is added as 0 or 1, so n is the number of log lines that name this
    // run.
    for (const auto& line : log.lines()) n += line.find("skipping run " + bad + ": its row can't be read") != std::string::npos;
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  auto list = runs::list_runs(db(), f.id, 10);
  ASSERT_TRUE(list);
  EXPECT_EQ(shown(list.value()), good + ":");
  // A list can do without one run, but a request for this very run has nothing else to answer, so
  // the decoding error is returned.
  auto by_id = runs::get_run(db(), bad);
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(by_id.error().is(Error::Kind::Db));
  auto none = runs::get_run(db(), "run_none");
  ASSERT_FALSE(none);
  EXPECT_EQ(said(none.error()), "run run_none");
}

// Only a row that doesn't decode is left out: a reader at odds with its query fails the list
// rather than answer it short, also on the pictures of a run already left out.
TEST_F(RunPages, AnyOtherFailureOfAReaderFailsTheList) {
  const std::string id = run(f.id, f.s01, "running", at(1));
  image(f.id, id, f.s01);
  for (const bool row_readable : {true, false}) {
    // The second pass makes the run itself unreadable. It would be skipped, yet the failure on its
    // pictures must still come through.
    if (!row_readable) sql(fmt::format("UPDATE runs SET settings_json = 'not json' WHERE id = '{}'", id));
    // The view is made inside the unit and goes with it when the list fails, so the second pass
    // can create it again under the same name.
    auto listed = db().atomic([&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<std::vector<quorvella_core::models::Run>> {
      // SQLite looks in the temp schema first, so a query on images_here gets this view. It lacks
      // the path column, which the picture reader asks for by name.
      BOOST_OUTCOME_TRY(tx.connection().exec(
          "CREATE TEMP VIEW images_here AS SELECT id, run_id, idx, hidden_at FROM main.images"));
      return runs::list_runs(tx, f.id, 10);
    });
    ASSERT_FALSE(listed) << row_readable << ": " << shown(listed.value());
    EXPECT_EQ(listed.error().to_string(), "database: no column named path");
  }
}

TEST_F(RunPages, RunsInStatusesLeaveOutTheServicesRunsOldestFirst) {
  const auto g = film("Second");
  const auto account = film("Account");
  sql(fmt::format("UPDATE projects SET account_id = 'acct' WHERE id = '{}'", account.id));
  const std::string running = run(g.id, g.s01, "running", at(3));
  const std::string queued = run(f.id, f.s01, "queued", at(2));
  const std::string hidden = run(f.id, f.s01, "queued", at(4));
  hide("runs", hidden);
  run(f.id, f.s01, "done", at(1));
  const std::string made_here = run(account.id, account.s01, "queued", at(0));
  // The service's run has the id its intent gives; an intent alone makes no run the service's.
  const std::string service = run(account.id, account.s01, "running", at(5));
  // Gives the run a new id by copying it: into a temp table, changed there, inserted back, and the
  // first row deleted. `service` still holds the old id, which no longer exists.
  sql(fmt::format("CREATE TEMP TABLE made AS SELECT * FROM runs WHERE id = '{0}'; UPDATE made SET id = '{1}', "
                  "intent_id = 'I'; INSERT INTO runs SELECT * FROM made; DROP TABLE made; DELETE FROM runs WHERE "
                  "id = '{0}'",
                  service, quorvella_gen::press::run_id("I")));
  // It has an intent now, but its id isn't the one that intent would give, so it still counts as
  // made here.
  sql(fmt::format("UPDATE runs SET intent_id = 'J' WHERE id = '{}'", made_here));

  const RunStatus moving[] = {RunStatus::Queued, RunStatus::Running};
  auto found = runs::runs_in(db(), moving);
  ASSERT_TRUE(found) << found.error().to_string();
  // Oldest first by at(0), at(2), at(3) and at(4), across three films. The hidden run is included
  // here, unlike in the lists, and the done one is out by its status.
  EXPECT_EQ(shown(found.value()), fmt::format("{}: {}: {}: {}:", made_here, queued, running, hidden));
  // No statuses means no runs, not runs of every status.
  EXPECT_TRUE(runs::runs_in(db(), {}).value().empty());
}

// A run is lost when its fate at the service is unsure: unknown, or cancelled while being sent
// with no request id and one of the two notes that say so.
TEST_F(RunPages, TheLostFlag) {
  struct Case {
    std::string status;
    std::optional<std::string> note, request;
    bool lost;
  };
  // An unknown run is lost even with a request id, while for a cancelled one the id settles it.
  // The note must match to the character: three dots in place of the single ellipsis give false.
  // The last row has the right note but the wrong status.
  const std::vector<Case> cases = {
      {"unknown", std::nullopt, "req_1", true},
      {"cancelled", "Cancelled. Making sure it didn't start\u2026", std::nullopt, true},
      {"cancelled", "Cancelled. It may still be charged.", std::nullopt, true},
      {"cancelled", "Cancelled. Making sure it didn't start\u2026", "req_2", false},
      {"cancelled", "Cancelled before it started. Nothing was charged.", std::nullopt, false},
      {"cancelled", "Cancelled. Making sure it didn't start...", std::nullopt, false},
      {"failed", "Cancelled. It may still be charged.", std::nullopt, false},
  };
  auto literal = [](const std::optional<std::string>& text) {
    if (!text) return std::string("NULL");
    std::string out = "'";
    // The notes contain apostrophes, so each is doubled for SQL: didn't becomes didn''t. A missing
    // value is the bare word NULL, without quotes.
    for (char ch : *text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  };
  for (const auto& c : cases) {
    const std::string id = run(f.id, f.s01, c.status, at(1));
    sql(fmt::format("UPDATE runs SET status_note = {}, fal_request_id = {} WHERE id = '{}'", literal(c.note),
                    literal(c.request), id));
    auto got = runs::get_run(db(), id);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got.value().lost, c.lost) << c.status << " " << c.note.value_or("-") << " " << c.request.value_or("-");
  }
}

TEST_F(RunPages, CursorsReadAsObjectsOrPairs) {
  // Text passes through two steps, parsing and decoding, and either can fail. Both kinds of error
  // get the same prefix, so a check on "error: " alone doesn't say which step refused.
  auto read = [](std::string_view text) -> std::string {
    auto v = json::parse_strict(text);
    if (!v) return "error: " + v.error().message;
    auto k = json::decode<runs::RunCursor>(v.value());
    if (!k) return "error: " + k.error().message;
    return k.value().at + "|" + k.value().id;
  };
  EXPECT_EQ(read(R"({"at": "t", "id": "run_1"})"), "t|run_1");
  // Fields are found by name, so their order is free and an extra one is ignored. In the pair form
  // below the position decides: time first, then id.
  EXPECT_EQ(read(R"({"id": "run_1", "at": "t", "page": 2})"), "t|run_1");
  EXPECT_EQ(read(R"(["t", "run_1"])"), "t|run_1");
  EXPECT_EQ(read(R"({"id": "run_1"})"), "error: missing field `at`");
  // A repeated field is an error; neither value wins silently.
  EXPECT_NE(read(R"({"at": "t", "at": "u", "id": "run_1"})").find("error: "), std::string::npos);
  EXPECT_EQ(read("12"), "error: invalid type: integer `12`, expected struct RunCursor");
  EXPECT_NE(read(R"(["t"])").find("expected struct RunCursor with 2 elements"), std::string::npos);
}

}  // namespace
