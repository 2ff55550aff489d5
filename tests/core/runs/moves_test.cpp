/*
 * Checks the moves a person or the runner makes on a run: confirm, decline, retry, fetch again,
 * settle, fail, give up and expire. Rows are put straight into the state a move starts from, the
 * move is called, and status, note, events and announcements are compared. Two rules recur: a move
 * is allowed from certain states and otherwise answers with a sentence, and a run that has ended
 * isn't reopened by a late failure. The last two tests cover how an error's text becomes the note
 * a person reads.
 */
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/runs/notes.hpp"
#include "tests/core/runs/local.hpp"

namespace {

namespace runs = quorvella_core::runs;
using quorvella_core::Error;
using quorvella_core::models::RunStatus;

struct Moves : quorvella_test::Local {
  // Created with `start` false, so the run waits in `awaiting_confirm` and nothing is sent. A new
  // card replaces one still waiting in the same film, which a test below uses.
  std::string card() { return runner.create(request(settings("nano-banana-2"), false)).value(); }
  // Flattens a result to text, so that success and a refusal's exact sentence are compared the
  // same way.
  std::string said(const quorvella_core::Result<void>& r) { return r ? "ok" : quorvella_test::refusal(r.error()); }
  std::string failed_events() const { return count("FROM events WHERE kind = 'run_failed'"); }
};

TEST_F(Moves, ConfirmAndDeclineRacedMoveTheCardOnce) {
  // A client is needed, because confirm refuses without a key and decline would then win in every
  // round.
  key();
  for (int round = 0; round < 20; ++round) {
    const std::string id = card();
    std::string confirmed;
    std::string declined;
    namespace sync = quorvella_core::sync;
    // The origin of a write is kept per thread, and the fixture sets it for the test's own thread
    // alone, so both new threads have to say whose writes these are. Each fills its own string,
    // read after the joins.
    std::thread a([&] { confirmed = sync::as_origin(sync::you, [&] { return said(runner.confirm(id)); }); });
    std::thread b([&] { declined = sync::as_origin(sync::you, [&] { return said(runner.decline(id)); }); });
    a.join();
    b.join();
    // Either may win. The loser's sentence has to fit the state the winner left: a confirmed card
    // can't be declined, and a declined one can't be confirmed.
    if (status(id) == "submitting") {
      EXPECT_EQ(confirmed, "ok");
      EXPECT_EQ(declined, "Already confirmed; it is generating");
    } else {
      EXPECT_EQ(status(id) + "|" + note(id), "cancelled|Declined");
      EXPECT_EQ(declined, "ok");
      EXPECT_EQ(confirmed, "This card was declined or replaced; nothing was generated");
    }
  }
}

TEST_F(Moves, ConfirmingTwiceMovesOnce) {
  const std::string id = card();
  EXPECT_EQ(said(runner.confirm(id)), "Add your fal key in Settings before generating");
  // The missing key is found before the card moves, so the same card can be confirmed once a key
  // is there.
  EXPECT_EQ(status(id), "awaiting_confirm");
  key();
  EXPECT_EQ(said(runner.confirm(id)), "ok");
  // Lets the first drive go quiet, so that anything heard afterwards could come from the second
  // confirm alone.
  sent();
  auto rx = runner.subscribe();
  // Confirming again answers "ok" instead of refusing, but it must not start a second drive, which
  // could make and charge the pictures twice.
  EXPECT_EQ(said(runner.confirm(id)), "ok");
  EXPECT_EQ(status(id) + "|" + note(id), "submitting|" + std::string(runs::notes::starting));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second drive would announce its start
  EXPECT_TRUE(drained(rx).empty());
  EXPECT_EQ(said(runner.decline(id)), "Already confirmed; it is generating");

  const std::string superseded = card();
  card();
  EXPECT_EQ(said(runner.confirm(superseded)), "This card was declined or replaced; nothing was generated");
  // Declining a replaced card is accepted: it is already out of the way, so there is nothing to
  // refuse.
  EXPECT_EQ(said(runner.decline(superseded)), "ok");

  // After the sign-in the film still belongs to this computer alone, and its waiting card can't be
  // confirmed. The refusal leaves the card as it was.
  signed_in();
  const std::string local = run(f.id, f.s01, "awaiting_confirm");
  EXPECT_EQ(said(runner.confirm(local)), "Only on this computer. Bring it in to generate.");
  EXPECT_EQ(status(local), "awaiting_confirm");
}

TEST_F(Moves, RetryFetchAgainAndSettle) {
  key();
  const std::string done = run(f.id, f.s01, "done");
  auto refused = runner.retry(done, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid state: only failed, unknown or cancelled runs can be retried");

  const std::string scene = folder(f.id, "scene", "S02");
  const std::string failed = run(f.id, scene, "failed");
  // The retry is built from the settings stored with the old run, so these need a model the runner
  // knows.
  sql("UPDATE runs SET model_id = 'nano-banana-2', settings_json = json_set(settings_json, '$.model_id', "
      "'nano-banana-2', '$.prompt', 'a boat') WHERE id = '" + failed + "'");
  // With its own scene deleted, the retry has to land somewhere else: the active scene, which the
  // fixture set to S01.
  mark_deleted(scene);
  auto again = runner.retry(failed, "int_r");
  ASSERT_TRUE(again) << again.error().to_string();
  // A retry is a new run that points back through retry_of. The old one keeps its end, as the
  // check after this shows.
  EXPECT_EQ(q("SELECT scene_id, retry_of, origin, intent_id, status FROM runs WHERE id = '" + again.value() + "'"),
            fmt::format("{}|{}|user|int_r|submitting", f.s01, failed));
  EXPECT_EQ(status(failed), "failed");
  // The retry's drive announces its steps; it is quiet before the fetch below is listened to.
  sent();

  EXPECT_EQ(said(runner.retry_download(done)), "Only a batch whose images didn't arrive can fetch them again");
  const std::string partial = run(f.id, f.s01, "collect_failed");
  // Its picture is asked of the silent port, so the fetch is still under way while the test looks.
  sql("UPDATE runs SET error = 'one download failed', result_json = '{\"images\":[{\"url\":\"" + silent() +
      "/p0.png\"}]}' WHERE id = '" + partial + "'");
  // Subscribed after `sent()`, so the list holds the fetch's own announcement and not the steps of
  // the retry above.
  auto rx = runner.subscribe();
  EXPECT_EQ(said(runner.retry_download(partial)), "ok");
  // The note is cleared for the new attempt, but the old error stays while the fetch is under way.
  EXPECT_EQ(q("SELECT status, COALESCE(status_note, '-'), error FROM runs WHERE id = '" + partial + "'"),
            "collecting|-|one download failed");
  EXPECT_EQ(drained(rx), std::vector<std::string>{partial});

  // A batch with no picture at all has nothing to keep, so it can't be settled as done. The next
  // one has one picture and can.
  const std::string empty = run(f.id, f.s01, "collect_failed");
  EXPECT_EQ(said(runner.settle(f.id, empty)), "Only a batch that didn't finish can let its missing images go");
  const std::string some = run(f.id, f.s01, "collect_failed");
  image(f.id, some, f.s01);
  auto other = film("Other");
  // The run is looked up within the given film. From another film it is "not found", and it stays
  // unsettled for the call that follows.
  auto elsewhere = runner.settle(other.id, some);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().to_string(), "not found: run " + some);
  EXPECT_EQ(said(runner.settle(f.id, some)), "ok");
  EXPECT_EQ(status(some), "done");
  EXPECT_EQ(q("SELECT data_json FROM events WHERE kind = 'run_settled' AND ref_id = '" + some + "'"), "{}");
}

TEST_F(Moves, FailRecordsTheEndAndTheRefusedKey) {
  // The move is refused (a finished run stays finished), the key mark and the event still come.
  const std::string done = run(f.id, f.s01, "done");
  runner.fail(done, f.id, RunStatus::Failed, runs::notes::key_refused, "fal refused the key (401): bad");
  EXPECT_EQ(status(done), "done");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'key_refused'"), "1");
  EXPECT_EQ(q("SELECT data_json FROM events WHERE kind = 'run_failed'"),
            R"({"error":"fal refused the key (401): bad","status":"failed"})");
  runner.key_replaced();
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'key_refused'"), "");

  const std::string queued = run(f.id, f.s01, "queued");
  // From `queued` the move is allowed, so status, note and error are stored as given; compare the
  // finished run above.
  runner.fail(queued, f.id, RunStatus::Unknown, "Lost", "fal status returned 503");
  EXPECT_EQ(q("SELECT status, status_note, error FROM runs WHERE id = '" + queued + "'"),
            "unknown|Lost|fal status returned 503");
}

TEST_F(Moves, FailOnARunCancelledWhileSendingOnlySettlesItsNote) {
  auto rx = runner.subscribe();
  // While the cancelled run still says it is making sure, the end asked for decides between two
  // notes: unknown means it may be charged, failed means it never was. The note and error passed
  // in are both dropped.
  for (auto [asked, want] : {std::pair{RunStatus::Unknown, runs::notes::may_be_charged},
                             std::pair{RunStatus::Failed, runs::notes::never_charged}}) {
    const std::string id = run(f.id, f.s01, "cancelled");
    sql(fmt::format("UPDATE runs SET status_note = {} WHERE id = '{}'", quoted(runs::notes::making_sure), id));
    runner.fail(id, f.id, asked, "whatever", "http: connection refused");
    EXPECT_EQ(status(id) + "|" + note(id), "cancelled|" + std::string(want));
    EXPECT_EQ(q("SELECT COALESCE(error, '-') FROM runs WHERE id = '" + id + "'"), "-");
    // One announcement for each run, so an open page sees the settled note, although no failure
    // event is written.
    EXPECT_EQ(drained(rx), std::vector<std::string>{id});
  }
  EXPECT_EQ(failed_events(), "0");

  // Once fal answered, the run ends as asked (cancelled may not move: only logged).
  const std::string answered = run(f.id, f.s01, "cancelled");
  // A stored status address is what tells that fal answered. With it the special case no longer
  // applies, even though the note is the same.
  sql(fmt::format("UPDATE runs SET status_note = {}, fal_status_url = 'http://x/s' WHERE id = '{}'",
                  quoted(runs::notes::making_sure), answered));
  runner.fail(answered, f.id, RunStatus::Failed, "whatever", "d");
  EXPECT_EQ(failed_events(), "1");
}

TEST_F(Moves, GiveUpExpiredAndCancelledMeanwhile) {
  const std::string collecting = run(f.id, f.s01, "collecting");
  // A collecting run already has fal's answer, so giving up on the wait for one must leave it
  // alone. A running one becomes unknown.
  runner.give_up(collecting, f.id, "no answer");
  EXPECT_EQ(status(collecting), "collecting");
  const std::string running = run(f.id, f.s01, "running");
  runner.give_up(running, f.id, "no answer");
  EXPECT_EQ(status(running) + "|" + note(running),
            "unknown|No answer yet. Check again in a bit; nothing will be made twice.");

  const std::string cancelled = run(f.id, f.s01, "cancelled");
  // The expiry comes too late for a run the person has cancelled; the collecting run below is
  // ended by the same call.
  runner.expired(cancelled, f.id);
  EXPECT_EQ(status(cancelled), "cancelled");
  const std::string late = run(f.id, f.s01, "collecting");
  runner.expired(late, f.id);
  EXPECT_EQ(q("SELECT status, status_note, error FROM runs WHERE id = '" + late + "'"),
            "failed|The images expired before they arrived. This was probably charged.|results expired");

  // True for a cancelled run, whose note it then replaces. A run in another state, or an id that
  // doesn't exist, gives false, and the caller can carry on.
  EXPECT_FALSE(runner.cancelled_meanwhile(late, f.id, "n"));
  EXPECT_FALSE(runner.cancelled_meanwhile("run_none", f.id, "n"));
  EXPECT_TRUE(runner.cancelled_meanwhile(cancelled, f.id, "Cancelled. Settled."));
  EXPECT_EQ(note(cancelled), "Cancelled. Settled.");
}

TEST(FailureNote, FirstMatchingRule) {
  // The rules are tried in order and the first hit decides. Matching minds capitals: "Fal refused
  // the key" misses the key rule and gets the general note. Positions in fal's detail count from
  // zero, so "at 1" is shown as Reference 2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fal blocked this prompt (content policy). Change the prompt or references and try again",
       "The model wouldn't make this (try other words)"},
      {"fal's start deadline passed", "The model was too busy to start it. Nothing was charged; try again."},
      {"fal rejected the request (422): NSFW content", "The model wouldn't make this (try other words)"},
      // The key rule comes after the safety rule.
      {"fal refused the key (401): flagged", "The model wouldn't make this (try other words)"},
      {"fal refused the key (403): no access", "Your key was refused. Check it in Settings."},
      {"Fal refused the key", "Didn't work. Nothing was made; try again."},
      {"fal rejected the request (422): x [no_media_generated]", "The model made nothing for this prompt. Try other words."},
      {"fal rejected the request (422): image_urls: bad [image_too_large at 1]",
       "Reference 2 is the wrong size for this model. Use another one."},
      {"http: connection reset", "Didn't work. Nothing was made; try again."},
  };
  for (const auto& [detail, want] : cases) EXPECT_EQ(runs::failure_note(detail), want) << detail;
}

TEST(UnsentFrom, RefusalsKeepTheirSentence) {
  // A refusal is already a sentence for people, so it becomes the note word for word, and its kind
  // is put in front for the detail alone. Another kind of error gets the general note, with its
  // text kept in the detail.
  auto refused = runs::Unsent::from(Error::rejected("Reference 2's file is missing"));
  EXPECT_EQ(refused.note, "Reference 2's file is missing");
  EXPECT_EQ(refused.detail, "rejected: Reference 2's file is missing");
  auto other = runs::Unsent::from(Error::not_found("project p"));
  EXPECT_EQ(other.note, "Didn't work. Nothing was made; try again.");
  EXPECT_EQ(other.detail, "not found: project p");
}

}  // namespace
