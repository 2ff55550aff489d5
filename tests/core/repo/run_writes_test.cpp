/*
 * Checks the writes that carry a run through its life: inserting it once, moving it between
 * statuses, marking it as sent, storing the handle and the result, and cancelling it. Most tests
 * put a row into a known state, call one repository function and read the columns back as joined
 * text, so that a refused call can be shown to have changed nothing. Others run two threads
 * against one row, where either order may win but the row must end in a matching state. The last
 * test holds a write open to show that certain reads wait for its commit.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

// The text an error carries, without its kind.
std::string said(const quorvella_core::Error& e) { return e.text() ? *e.text() : e.to_string(); }

namespace runs = quorvella_core::repo::runs;
namespace sync = quorvella_core::sync;
using quorvella_core::Error;
using quorvella_core::models::RunStatus;
using quorvella_test::at;

// Each test starts with its own film f. The helpers return plain text, so several columns can be
// compared in one assertion.
class RunWrites : public quorvella_test::Records {
 protected:
  quorvella_test::Film f = film();

  // Builds the smallest request the tests insert: one picture in film f, with no intent and no
  // tool call. References keep the order given, which later decides their positions and the
  // numbers in refusals. Callers change single fields on the returned value.
  runs::NewRun new_run(const std::vector<std::string>& refs = {}) const {
    runs::NewRun n;
    n.project_id = f.id;
    n.settings.prompt = "a fox";
    n.settings.model_id = "m";
    n.settings.aspect = "16:9";
    n.settings.count = 1;
    for (const auto& r : refs) n.settings.references.push_back(quorvella_gen::models::Ref::make(r, {}));
    n.origin = "user";
    n.scene_id = f.s01;
    return n;
  }
  std::string count(const std::string& table) const { return q("SELECT count(*) FROM " + table); }
  // `columns` is any SQL expression. Joining with || yields NULL as soon as one part is NULL, so
  // callers wrap columns that may be empty in COALESCE.
  std::string row(const std::string& id, const std::string& columns) const {
    return q(fmt::format("SELECT {} FROM runs WHERE id = '{}'", columns, id));
  }
};

// Every (from, to) pair: a move in the table moves and keeps the error, a move to the same
// status only changes the note, anything else is refused and writes nothing.
TEST_F(RunWrites, TransitionFollowsTheStatusMachineForEveryPair) {
  // These 24 moves and the 10 same-status pairs are accepted; the other 66 of the 100 pairs must
  // be refused. done and failed have no way out, while a cancelled run can still go to collecting.
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"awaiting_confirm", "submitting"}, {"awaiting_confirm", "cancelled"}, {"submitting", "queued"},
      {"submitting", "failed"},           {"submitting", "unknown"},         {"submitting", "cancelled"},
      {"queued", "running"},              {"queued", "collecting"},          {"queued", "failed"},
      {"queued", "unknown"},              {"queued", "cancelled"},           {"running", "collecting"},
      {"running", "failed"},              {"running", "unknown"},            {"running", "cancelled"},
      {"collecting", "collect_failed"},   {"collecting", "done"},            {"collecting", "failed"},
      {"collect_failed", "collecting"},   {"collect_failed", "done"},        {"unknown", "queued"},
      {"unknown", "collecting"},          {"unknown", "failed"},             {"cancelled", "collecting"},
  };
  int pairs = 0;
  for (RunStatus from : RunStatus::all) {
    for (RunStatus to : RunStatus::all) {
      ++pairs;
      const std::string id = run(f.id, f.s01, std::string(from.text()));
      // Marker values that no real write would produce: if a refused move touched the note or the
      // time, 'old' or 'u0' would be gone.
      sql(fmt::format("UPDATE runs SET status_note = 'old', error = 'e0', updated_at = 'u0' WHERE id = '{}'", id));
      const std::string where = fmt::format("{} -> {}", from.text(), to.text());
      // A new note is given but no error text, so an accepted move must replace the note and leave
      // 'e0' in place.
      auto moved = runs::transition(db(), id, to, std::string("new"), std::nullopt);
      if (from == to || allowed.contains({std::string(from.text()), std::string(to.text())})) {
        ASSERT_TRUE(moved) << where << ": " << moved.error().to_string();
        EXPECT_EQ(row(id, "status || '|' || status_note || '|' || error"), fmt::format("{}|new|e0", to.text()))
            << where;
        EXPECT_NE(row(id, "updated_at"), "u0") << where;
      } else {
        ASSERT_FALSE(moved) << where;
        EXPECT_TRUE(moved.error().is(Error::Kind::InvalidState));
        EXPECT_EQ(said(moved.error()), fmt::format("run {}: {} is not allowed", id, where));
        EXPECT_EQ(row(id, "status || '|' || status_note || '|' || updated_at"), fmt::format("{}|old|u0", from.text()));
      }
    }
  }
  // Ten statuses squared. A status added to RunStatus breaks this line, a reminder to extend the
  // table above.
  EXPECT_EQ(pairs, 100);

  const std::string id = run(f.id, f.s01, "queued");
  sql(fmt::format("UPDATE runs SET status_note = 'old', error = 'e0' WHERE id = '{}'", id));
  // The two optional arguments differ when empty: no note clears the old note, while no error
  // keeps the old error, as the loop above showed. Here the error is given and replaces 'e0'.
  ASSERT_TRUE(runs::transition(db(), id, RunStatus::Failed, std::nullopt, std::string("boom")));
  EXPECT_EQ(row(id, "status || '|' || COALESCE(status_note, 'none') || '|' || error"), "failed|none|boom");

  auto missing = runs::transition(db(), "run_none", RunStatus::Queued, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::NotFound));
  EXPECT_EQ(said(missing.error()), "run run_none");

  // A status text in the row that RunStatus doesn't know is reported by name and not taken for one
  // of the known ones.
  const std::string odd = run(f.id, f.s01, "paused");
  auto unknown = runs::transition(db(), odd, RunStatus::Queued, std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(said(unknown.error()), "unknown run status paused");
}

TEST_F(RunWrites, ClaimIsACompareAndSetWithOneWinner) {
  // run_x was never inserted, yet the error is about the move: a claim from a status to itself is
  // refused whatever the row holds.
  auto same = runs::claim(db(), "run_x", RunStatus::Queued, RunStatus::Queued, std::nullopt);
  ASSERT_FALSE(same);
  EXPECT_EQ(said(same.error()), "run run_x: queued -> queued is not allowed");

  for (int round = 0; round < 20; ++round) {
    const std::string id = run(f.id, f.s01, "unknown");
    std::atomic<int> wins = 0, fails = 0;
    // Both threads try the same move from unknown to queued. Each sets its origin itself, inside
    // the thread that writes.
    auto racer = [&] {
      auto won = sync::as_origin(sync::you, [&] {
        return runs::claim(db(), id, RunStatus::Unknown, RunStatus::Queued, std::string("Checking"));
      });
      // Losing the race is an answer of false, not an error, so the two are counted apart: one win
      // and no failure per round.
      if (!won) ++fails;
      else if (won.value()) ++wins;
    };
    std::thread a(racer), b(racer);
    a.join();
    b.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(fails.load(), 0);
    EXPECT_EQ(row(id, "status || '|' || status_note"), "queued|Checking");
  }
  const std::string done = run(f.id, f.s01, "done");
  // A run that isn't in the expected status is left alone and answered with false, the same answer
  // a losing racer gets.
  EXPECT_EQ(runs::claim(db(), done, RunStatus::Unknown, RunStatus::Queued, std::nullopt).value(), false);
  EXPECT_EQ(row(done, "status"), "done");
}

TEST_F(RunWrites, AnIntentOrAToolCallMakesOneRunWithItsReferences) {
  const std::string picture = image(f.id, run(f.id, f.s01), f.s01);
  auto n = new_run({"img:" + picture, "up:upl_1"});
  n.settings.video = quorvella_gen::models::VideoSettings{};
  // The start picture of a video is also stored as a reference. It follows the two listed ones, at
  // position 2 and with the role start.
  n.settings.video->start = quorvella_gen::models::Ref::make("img:" + picture, {});
  n.intent_id = "I";
  auto first = runs::insert_run_once(db(), n);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first.value().created);
  EXPECT_EQ(first.value().id.size(), 36u);
  // Same intent, other content: the second insert has to return the first run's id and leave its
  // prompt and references as they were.
  auto again = n;
  again.settings.prompt = "other";
  again.settings.references.clear();
  auto second = runs::insert_run_once(db(), again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value().id, first.value().id);
  EXPECT_FALSE(second.value().created);
  // media follows from the video settings, the status starts at submitting, and both times are
  // equal on a new row, which gives the final 1.
  EXPECT_EQ(row(first.value().id, "prompt || '|' || media || '|' || status || '|' || (created_at = updated_at)"),
            "a fox|video|submitting|1");
  // An img reference fills image_id and an up reference fills upload_id; the other column stays
  // NULL and shows as a dash.
  EXPECT_EQ(q(fmt::format("SELECT position || ':' || role || ':' || COALESCE(image_id, '-') || ':' || "
                          "COALESCE(upload_id, '-') FROM run_references WHERE run_id = '{}' ORDER BY position",
                          first.value().id)),
            fmt::format("0:ref:{0}:-,1:ref:-:upl_1,2:start:{0}:-", picture));

  auto tool = new_run();
  tool.tool_use_id = "toolu_1";
  // insert_run_as takes the id from the caller. The insert after it finds that run by its tool
  // call and makes no second one.
  auto t1 = runs::insert_run_as(db(), "run_tool", tool);
  auto t2 = runs::insert_run_once(db(), tool);
  ASSERT_TRUE(t1 && t2);
  EXPECT_TRUE(t1.value().created);
  EXPECT_EQ(t2.value().id, "run_tool");
  EXPECT_FALSE(t2.value().created);
  // The same tool call in another film is the column's uniqueness, a database error.
  const auto g = film("Other");
  // The repeat is recognised within one film. In another film nothing is found, so the insert goes
  // ahead and hits the unique column.
  auto elsewhere = tool;
  elsewhere.project_id = g.id;
  elsewhere.scene_id = g.s01;
  auto clash = runs::insert_run_once(db(), elsewhere);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(Error::Kind::Db));
}

TEST_F(RunWrites, AnIntentOfAnotherFilmsRunIsRefusedAndWritesNothing) {
  auto mine = new_run();
  mine.intent_id = "shared-intent";
  ASSERT_TRUE(runs::insert_run_as(db(), "run_mine", mine));
  const auto g = film("Other");
  // The reference is there so that a half-finished insert would show in the count of
  // run_references as well.
  auto theirs = new_run({"up:upl_9"});
  theirs.project_id = g.id;
  theirs.scene_id = g.s01;
  theirs.intent_id = "shared-intent";
  const std::string before = count("runs") + "/" + count("run_references");
  // Both inserts are made while the list is built, before the first check, and the counts after
  // the loop cover the two together.
  for (auto inserted : {runs::insert_run_once(db(), theirs), runs::insert_run_as(db(), "run_theirs", theirs)}) {
    ASSERT_FALSE(inserted);
    EXPECT_TRUE(inserted.error().is(Error::Kind::InvalidState));
    EXPECT_EQ(said(inserted.error()), "intent shared-intent is a run of another film");
  }
  EXPECT_EQ(count("runs") + "/" + count("run_references"), before);
}

TEST_F(RunWrites, VariantReferencesResolveInTheRunsFilmOrLeaveNothing) {
  const std::string asset = folder(f.id, "asset", "Mira", f.characters);
  const std::string variant = folder(f.id, "variant", "Coat", asset, 0);
  // The picture lies in the variant but is not locked yet, so during the refusals below the asset
  // has nothing to show.
  const std::string pic = image(f.id, run(f.id, variant), variant);
  const auto g = film("Other");
  const std::string foreign = folder(g.id, "asset", "Tom", g.characters);
  // The foreign asset does have a locked picture, so its refusal can only come from belonging to
  // another film.
  lock(foreign, image(g.id, run(g.id, foreign), foreign));
  const std::string bare = folder(f.id, "asset", "Bare", f.characters);
  const std::string runs_before = count("runs") + "/" + count("run_references");

  struct Case {
    std::vector<std::string> refs;
    std::string refusal;
  };
  // The number in a refusal is the place in the list counted from 1, uploads included: the variant
  // after two uploads is Reference 3. A scene such as f.s01 is not an asset, and an unknown prefix
  // is refused with the id as given.
  const Case cases[] = {
      {{"up:upl_1", "up:upl_2", "var:" + asset}, "Reference 3 has no locked image yet"},
      {{"var:" + foreign}, "Reference 1 is no longer an asset"},
      {{"up:a", "var:" + f.s01}, "Reference 2 is no longer an asset"},
      {{"var:" + bare}, "Reference 1 has no locked image yet"},
      {{"file:/etc/passwd"}, "bad reference id file:/etc/passwd"},
  };
  for (const Case& c : cases) {
    auto refused = runs::insert_run_once(db(), new_run(c.refs));
    ASSERT_FALSE(refused) << c.refusal;
    EXPECT_EQ(quorvella_test::refusal(refused.error()), c.refusal);
    // Valid references that stand before the bad one must not be left behind, nor the run itself.
    EXPECT_EQ(count("runs") + "/" + count("run_references"), runs_before);
  }

  // The asset has no picture of its own: its first variant's locked one stands in.
  lock(variant, pic);
  auto made = runs::insert_run_once(db(), new_run({"var:" + asset}));
  ASSERT_TRUE(made) << made.error().to_string();
  // image_id is the picture that was found, while variant_id remains the asset that was asked for,
  // not the variant that lent its picture.
  EXPECT_EQ(q(fmt::format("SELECT image_id || '|' || variant_id FROM run_references WHERE run_id = '{}'",
                          made.value().id)),
            pic + "|" + asset);
  // The lock still points to the picture, but a hidden one no longer counts, so the same request
  // is refused again.
  hide("images", pic);
  auto hidden = runs::insert_run_once(db(), new_run({"var:" + asset}));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(quorvella_test::refusal(hidden.error()), "Reference 1 has no locked image yet");
}

TEST_F(RunWrites, SupersedingCancelsOnlyTheFilmsOtherCards) {
  const auto g = film("Other");
  const std::string keep = run(f.id, f.s01, "awaiting_confirm");
  const std::string b = run(f.id, f.s01, "awaiting_confirm");
  const std::string a = run(f.id, f.s01, "awaiting_confirm");
  const std::string queued = run(f.id, f.s01, "queued");
  const std::string other = run(g.id, g.s01, "awaiting_confirm");
  auto cancelled = runs::supersede_awaiting(db(), f.id, keep);
  ASSERT_TRUE(cancelled);
  // The cancelled ids come back ordered by id, not by creation, so the expected pair is sorted
  // first.
  std::vector<std::string> sorted_ids = {a, b};
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(cancelled.value(), sorted_ids);
  EXPECT_EQ(row(a, "status || '|' || status_note"), "cancelled|Cancelled before it started. Nothing was charged.");
  // The card to keep, a run already queued in the same film and a waiting card of another film all
  // stay as they were.
  EXPECT_EQ(row(keep, "status") + row(queued, "status") + row(other, "status"), "awaiting_confirmqueuedawaiting_confirm");
  // A second call finds no other waiting card and answers with an empty list, so repeating it does
  // no harm.
  EXPECT_TRUE(runs::supersede_awaiting(db(), f.id, keep).value().empty());
}

TEST_F(RunWrites, SendingMarksAreWrittenTogetherOrNotAtAll) {
  const std::string id = run(f.id, f.s01, "submitting");
  ASSERT_TRUE(runs::mark_sending(db(), id, boost::json::parse(R"({"prompt": "a", "n": 1})")));
  // Marking a run that is already submitting is allowed, and the later body replaces the earlier
  // one whole: the key n is gone.
  ASSERT_TRUE(runs::mark_sending(db(), id, boost::json::parse(R"({"prompt": "b"})")));
  EXPECT_EQ(row(id, "status || '|' || status_note || '|' || sent_body_json"), R"(submitting|Starting|{"prompt":"b"})");
  auto sent = runs::sent(db(), id);
  ASSERT_TRUE(sent && sent.value());
  // sent() gives the time and the body as a pair, with the time exactly as the row holds it.
  EXPECT_EQ(sent.value()->first, row(id, "sent_at"));
  EXPECT_EQ(boost::json::serialize(sent.value()->second), R"({"prompt":"b"})");

  const std::string card = run(f.id, f.s01, "awaiting_confirm");
  // A waiting card moves to submitting in the same call that records what is sent.
  ASSERT_TRUE(runs::mark_sending(db(), card, boost::json::object()));
  EXPECT_EQ(row(card, "status"), "submitting");

  const std::string cancelled = run(f.id, f.s01, "cancelled");
  auto refused = runs::mark_sending(db(), cancelled, boost::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(said(refused.error()), fmt::format("run {}: cancelled -> submitting is not allowed", cancelled));
  // The refused move must not leave a time or a body behind, or the cancelled run would look as if
  // it had been sent.
  EXPECT_EQ(row(cancelled, "COALESCE(sent_at, 'unsent') || COALESCE(sent_body_json, '')"), "unsent");
  // A run that was not sent is an empty answer; an id without a row is a Db error, where
  // transition says NotFound.
  EXPECT_FALSE(runs::sent(db(), cancelled).value());
  auto missing = runs::sent(db(), "run_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::Db));
}

TEST_F(RunWrites, HandlesLandOnSubmittingOrCancelledRunsOnly) {
  const runs::FalHandle handle{"req_1", "https://q/status", "https://q/result", "https://q/cancel"};
  const std::string id = run(f.id, f.s01, "submitting");
  sql(fmt::format("UPDATE runs SET status_note = 'Starting' WHERE id = '{}'", id));
  // The answer tells whether the run had been cancelled before its handle arrived. Here it hadn't:
  // the run becomes queued and loses the Starting note.
  EXPECT_EQ(runs::mark_submitted(db(), id, handle).value(), false);
  EXPECT_EQ(row(id, "status || '|' || COALESCE(status_note, 'none') || '|' || fal_request_id || '|' || fal_status_url "
                    "|| '|' || fal_response_url || '|' || fal_cancel_url"),
            "queued|none|req_1|https://q/status|https://q/result|https://q/cancel");
  auto urls = runs::fal_urls(db(), id);
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls.value().cancel_url, "https://q/cancel");

  const std::string queued = run(f.id, f.s01, "queued");
  auto refused = runs::mark_submitted(db(), queued, handle);
  ASSERT_FALSE(refused);
  // A run already queued is refused, and its handle columns stay empty rather than taking the new
  // request.
  EXPECT_EQ(said(refused.error()), fmt::format("run {} was not submitting", queued));
  EXPECT_EQ(row(queued, "COALESCE(fal_request_id, 'none')"), "none");
  EXPECT_FALSE(runs::fal_urls(db(), queued).value().status_url);
  EXPECT_TRUE(runs::fal_urls(db(), "run_none").error().is(Error::Kind::Db));
  EXPECT_FALSE(runs::mark_submitted(db(), "run_none", handle));

  // The note decides the wording of a cancel: Starting, which mark_sending writes, means the
  // request may be on its way, and no note means nothing was sent.
  const std::string with_note = run(f.id, f.s01, "submitting");
  const std::string without = run(f.id, f.s01, "submitting");
  sql(fmt::format("UPDATE runs SET status_note = 'Starting' WHERE id = '{}'", with_note));
  EXPECT_TRUE(runs::cancel_while_sending(db(), with_note).value());
  EXPECT_TRUE(runs::cancel_while_sending(db(), without).value());
  // A run past submitting isn't cancelled here; the answer is false and its status stays.
  EXPECT_FALSE(runs::cancel_while_sending(db(), queued).value());
  EXPECT_EQ(row(with_note, "status || '|' || status_note"), "cancelled|Cancelled. Making sure it didn't start…");
  EXPECT_EQ(row(without, "status_note"), "Cancelled before it started. Nothing was charged.");
  EXPECT_EQ(row(queued, "status"), "queued");
  // The handle reaches a run that is already cancelled. It is stored all the same, so the request
  // can be followed, but status and note don't change, and true tells the caller that a cancelled
  // run has a live request.
  EXPECT_EQ(runs::mark_submitted(db(), with_note, handle).value(), true);
  EXPECT_EQ(row(with_note, "status || '|' || status_note || '|' || fal_request_id"),
            "cancelled|Cancelled. Making sure it didn't start…|req_1");
}

// Whichever of the two comes first decides; the other sees its result.
TEST_F(RunWrites, ACancelRacingTheHandleEndsOneOfTwoWays) {
  const runs::FalHandle handle{"req", "s", "r", "c"};
  int cancelled_first = 0, handle_first = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string id = run(f.id, f.s01, "submitting");
    // With the Starting note a cancel that wins leaves the longer text, which the state check
    // below expects.
    sql(fmt::format("UPDATE runs SET status_note = 'Starting' WHERE id = '{}'", id));
    // Each is written by one thread and read after both joins, so no lock is needed.
    std::optional<bool> moved, at_fal_but_cancelled;
    std::thread a([&] { moved = sync::as_origin(sync::you, [&] { return runs::cancel_while_sending(db(), id); }).value(); });
    std::thread b([&] {
      at_fal_but_cancelled = sync::as_origin(sync::you, [&] { return runs::mark_submitted(db(), id, handle); }).value();
    });
    a.join();
    b.join();
    const std::string state = row(id, "status || '|' || COALESCE(status_note, 'none') || '|' || fal_request_id");
    // If the cancel found the run submitting, the handle must then land on a cancelled run.
    // Otherwise the handle came first, the run was queued, and the cancel changed nothing. The
    // request id is stored in both cases.
    if (*moved) {
      ++cancelled_first;
      EXPECT_TRUE(*at_fal_but_cancelled);
      EXPECT_EQ(state, "cancelled|Cancelled. Making sure it didn't start…|req");
    } else {
      ++handle_first;
      EXPECT_FALSE(*at_fal_but_cancelled);
      EXPECT_EQ(state, "queued|none|req");
    }
  }
  // How the 40 rounds split is up to the scheduler, so neither order has to occur a given number
  // of times.
  EXPECT_EQ(cancelled_first + handle_first, 40);
}

TEST_F(RunWrites, ResultManifests) {
  const std::string id = run(f.id, f.s01, "running");
  // Before a result is stored the read succeeds with an empty value.
  EXPECT_FALSE(runs::result_manifest(db(), id).value());
  ASSERT_TRUE(runs::set_result_manifest(db(), id, boost::json::parse(R"({"images": [{"url": "u"}]})")));
  EXPECT_EQ(row(id, "result_json"), R"({"images":[{"url":"u"}]})");
  EXPECT_EQ(boost::json::serialize(*runs::result_manifest(db(), id).value()), R"({"images":[{"url":"u"}]})");
  // Storing for an id without a row succeeds and changes nothing, while reading such an id is a Db
  // error.
  EXPECT_TRUE(runs::set_result_manifest(db(), "run_none", boost::json::object()));
  EXPECT_TRUE(runs::result_manifest(db(), "run_none").error().is(Error::Kind::Db));
  // After formatting, the column holds an object cut off after its first key. The read must report
  // that as a Json error and not as a missing result.
  sql(fmt::format("UPDATE runs SET result_json = '{{\"images\":' WHERE id = '{}'", id));
  EXPECT_TRUE(runs::result_manifest(db(), id).error().is(Error::Kind::Json));
}

TEST_F(RunWrites, CancelledRequestsToWatchAreThisComputersRecentOnesWithoutPictures) {
  auto cancelled = [&](const std::string& project, const std::string& scene, const std::string& created) {
    const std::string id = run(project, scene, "cancelled", created);
    // The update time comes from the real clock because the watch looks for recent runs, while the
    // creation time passed in just sets the order.
    sql(fmt::format("UPDATE runs SET fal_status_url = 's', updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
                    "WHERE id = '{}'",
                    id));
    return id;
  };
  // Inserted before the other but created later, so the expected order can't come from insertion.
  const std::string second = cancelled(f.id, f.s01, at(5));
  const std::string first = cancelled(f.id, f.s01, at(2));
  run(f.id, f.s01, "cancelled");  // no status address
  const std::string old = cancelled(f.id, f.s01, at(3));
  sql(fmt::format("UPDATE runs SET updated_at = '2020-01-01T00:00:00.000000000Z' WHERE id = '{}'", old));
  const std::string made = cancelled(f.id, f.s01, at(4));
  // The run has a picture, though a hidden one, and that is enough to stop watching its request.
  hide("images", image(f.id, made, f.s01));
  const auto account = film("Account");
  sql(fmt::format("UPDATE projects SET account_id = 'acct' WHERE id = '{}'", account.id));
  // Created before all the others, so it would lead the list if runs of a project with an account
  // were let in.
  cancelled(account.id, account.s01, at(1));

  auto watch = runs::cancelled_to_watch(db());
  ASSERT_TRUE(watch) << watch.error().to_string();
  std::vector<std::string> ids;
  for (const auto& r : watch.value()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{first, second}));
}

// These reads of a run go to the writer: one started while another thread's unit of work runs
// waits for it and answers what it committed, never the state before it.
TEST_F(RunWrites, RunReadsWaitForARunningUnitOfWork) {
  using namespace std::chrono_literals;
  const std::string id = run(f.id, f.s01, "running", at(1));
  const std::string other = run(f.id, f.s01, "done", at(2));
  const std::string later = run(f.id, f.s01, "done", at(3));
  hide("runs", later);
  // This run is in the batch from the start; the case that adds `other` to it then turns a press
  // of one into a press of two.
  sql(fmt::format("UPDATE runs SET batch_id = 'b' WHERE id = '{}'", id));

  // Runs `write` in an open unit of work on another thread and `read` on this one, and returns
  // what the read saw. The latch opens once the write is executed but not committed, so the read
  // starts while the unit is still running.
  auto during = [&](const std::string& write, const std::function<std::string()>& read) {
    std::latch written(1);
    std::thread writer([&] {
      sync::as_origin(sync::you, [&] {
        auto unit = db().atomic([&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<void> {
          BOOST_OUTCOME_TRY(tx.connection().exec(write));
          written.count_down();
          // Keeps the unit open long enough for the read to begin; a read that didn't wait would
          // return the state from before the write.
          std::this_thread::sleep_for(50ms);
          return quorvella_core::success();
        });
        EXPECT_TRUE(unit) << write;
      });
    });
    written.wait();
    std::string got = read();
    writer.join();
    return got;
  };
  // Turns a failed read into its error text, so the comparison prints the cause. A successful read
  // that found nothing becomes "ok", which matches none of the expected values.
  auto text = [](auto r) { return r ? std::string("ok") : r.error().to_string(); };

  struct Case {
    std::string write;
    std::function<std::string()> read;
    std::string committed;
  };
  // The cases share the rows and each commits its write, so they build on one another. For each,
  // the old state gives a different answer than the committed one.
  const Case cases[] = {
      {fmt::format("UPDATE runs SET result_json = '{{\"n\":1}}' WHERE id = '{}'", id),
       [&] {
         auto m = runs::result_manifest(db(), id);
         return m && m.value() ? quorvella_base::json::write(*m.value()) : text(m);
       },
       R"({"n":1})"},
      {fmt::format("UPDATE runs SET fal_status_url = 'status-2' WHERE id = '{}'", id),
       [&] {
         auto u = runs::fal_urls(db(), id);
         return u ? u.value().status_url.value_or("none") : text(u);
       },
       "status-2"},
      {fmt::format("UPDATE runs SET sent_at = 'then', sent_body_json = '{{}}' WHERE id = '{}'", id),
       [&] {
         auto s = runs::sent(db(), id);
         return s && s.value() ? s.value()->first : text(s);
       },
       "then"},
      {fmt::format("UPDATE runs SET fal_request_id = 'req-2' WHERE id = '{}'", other),
       [&] {
         // `other` was created after `id` and is the one other run given a request, so the front
         // of the list is enough to check.
         auto k = runs::known_requests_since(db(), id);
         return k && !k.value().empty() ? k.value().front() : text(k);
       },
       "req-2"},
      {fmt::format("UPDATE runs SET batch_id = 'b' WHERE id = '{}'", other),
       [&] {
         auto s = runs::press_settings(db(), run_record(id));
         return s ? std::to_string(s.value().count) : text(s);
       },
       "2"},
      {fmt::format("UPDATE runs SET hidden_at = NULL WHERE id = '{}'", later),
       [&] {
         // Once visible again, `later` from at(3) stands ahead of `other` from at(2); a read of
         // the old state would put `other` in front.
         auto l = runs::list_runs(db(), f.id, 1);
         return l && !l.value().empty() ? l.value().front().id : text(l);
       },
       later},
  };
  for (const Case& c : cases) EXPECT_EQ(during(c.write, c.read), c.committed) << c.write;
}

}  // namespace
