/*
 * Polls one run at a time against a scripted fal and checks what is left in the run's row: its
 * status, note and error. The limit tests build a runner with their own limits and tie the
 * monotonic clock to the number of requests, so a limit is reached by counting and the exact
 * number of requests can be checked. A run is queued, its status path is given answers, and the
 * poll goes on until an answer settles the run or a limit gives it up. The last two tests cover
 * polls that must send nothing.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "core/repo/runs.hpp"
#include "core/runs/clock.hpp"
#include "tests/core/runs/at_fal.hpp"

namespace {

namespace runs = quorvella_core::runs;
using namespace std::chrono_literals;
using quorvella_test::Scripted;

// The poll's clock moves 10 s with every status request fal has seen, so limits count cycles.
struct Poll : quorvella_test::AtFal {
  // The count is read afresh on each call. Three requests put the clock at 30 s, and it stands
  // still between requests, so slow database work can't push a run over a limit.
  void cycles_are_ten_seconds() {
    runs::set_monotonic([this] {
      return std::chrono::steady_clock::time_point() + 10s * static_cast<int>(fake.count("GET", "/m/requests/"));
    });
  }
  // A new runner has no client, so it is set again here; without it a poll would end as paused
  // instead of asking fal. Limits are handed over when the runner is made, so call this before
  // polling.
  void with(runs::Timing t) {
    r = runs::Runner(db(), t, rt.executor(), rt.blocking());
    r.set_fal(client_at(fake.base()));
  }
  std::string status_path(const std::string& run) const { return "/m/requests/" + run + "/status"; }
  // A NULL error reads as "-", which keeps it apart from an empty text.
  std::string error(const std::string& run) const {
    return q("SELECT COALESCE(error, '-') FROM runs WHERE id = " + quoted(run));
  }
};

TEST_F(Poll, FailingAnswersForTheAnswerLimitLeaveTheRunUnknown) {
  auto t = quick();
  t.answer_limit = 25s;
  // At 10 s a request this limit is 360 requests away, so the answer limit is what ends the poll.
  t.queue_limit = 1h;
  with(t);
  cycles_are_ten_seconds();
  const std::string id = queued(settings("nano-banana-2"));
  // One scripted answer serves all four requests, as the last one given repeats.
  fake.script("GET", status_path(id), {Scripted::json(503, "{}")});
  poll(id);
  EXPECT_EQ(status(id), "unknown");
  EXPECT_EQ(note(id), "No answer yet. Check again in a bit; nothing will be made twice.");
  EXPECT_EQ(error(id), "fal status returned 503");
  EXPECT_EQ(fake.count("GET", status_path(id)), 4u);  // failing since 10 s: 40 s is past 25 s
  EXPECT_EQ(logged("poll " + id + ": fal status returned 503"), 4);
}

TEST_F(Poll, AQueuedAnswerStartsTheCountOfFailuresAfresh) {
  auto t = quick();
  t.answer_limit = 25s;
  t.queue_limit = 1h;
  with(t);
  cycles_are_ten_seconds();
  const std::string id = queued(settings("nano-banana-2"));
  // The failures at 10 s and 20 s are forgotten when the queued answer comes at 30 s. The next
  // failure, at 40 s, starts a new count: 60 s is 20 s in, and 70 s is 30 s in, past the limit of
  // 25 s. That makes seven requests.
  fake.script("GET", status_path(id),
              {Scripted::json(503, "{}"), Scripted::json(503, "{}"), Scripted::json(200, R"({"status":"IN_QUEUE"})"),
               Scripted::json(503, "{}")});
  poll(id);
  EXPECT_EQ(status(id), "unknown");
  EXPECT_EQ(fake.count("GET", status_path(id)), 7u);
}

TEST_F(Poll, ARequestQueuedPastTheQueueLimitIsGivenUp) {
  auto t = quick();
  // The wait is counted from before the first request, at 0 s: the third answer comes at 30 s,
  // within the limit, and the fourth at 40 s, past it. Counted from the first answer, the fourth
  // would be only 30 s in.
  t.queue_limit = 35s;
  with(t);
  cycles_are_ten_seconds();
  const std::string id = queued(settings("nano-banana-2"));
  fake.script("GET", status_path(id), {Scripted::json(200, R"({"status":"IN_QUEUE"})")});
  poll(id);
  EXPECT_EQ(status(id), "unknown");
  EXPECT_EQ(error(id), "still waiting in fal's queue after the wait limit");
  EXPECT_EQ(fake.count("GET", status_path(id)), 4u);
}

TEST_F(Poll, FalsOwnEndingsSettleTheRun) {
  struct Case {
    std::string name;
    std::vector<Scripted> status;
    // Scripted only when set; the other cases have to end on the status answer alone.
    std::optional<Scripted> result;
    std::string run_status;
    std::string note;
    std::string error;
  };
  const std::string expired = "The images expired before they arrived. This was probably charged.";
  // Unlike a 503, these answers end the poll as a failure. A status of COMPLETED isn't enough for
  // success: it may carry an error, or the result itself may be gone. The note holds the text for
  // the user, while fal's own words are kept in the error.
  const Case cases[] = {
      {"gone", {Scripted::json(404, "{}")}, {}, "failed", expired, "results expired"},
      {"result gone",
       {Scripted::json(200, R"({"status":"COMPLETED"})")},
       Scripted::json(410, "{}"),
       "failed",
       expired,
       "results expired"},
      {"fal failed",
       {Scripted::json(200, R"({"status":"COMPLETED","error":"out of memory"})")},
       {},
       "failed",
       "Didn't work. Nothing was made; try again.",
       "fal could not generate this run: out of memory"},
      {"odd status",
       {Scripted::json(200, R"({"status":"LOST"})")},
       {},
       "failed",
       "Didn't work. Nothing was made; try again.",
       R"(fal could not generate this run: unexpected fal status "LOST")"},
      {"refused",
       {Scripted::json(403, R"({"detail":"no"})")},
       {},
       "failed",
       "Your key was refused. Check it in Settings.",
       "fal refused the key (403): no"},
  };
  for (const auto& c : cases) {
    const std::string id = queued(settings("nano-banana-2", c.name));
    fake.script("GET", status_path(id), c.status);
    if (c.result) fake.script("GET", "/m/requests/" + id, {*c.result});
    poll(id);
    EXPECT_EQ(status(id), c.run_status) << c.name;
    EXPECT_EQ(note(id), c.note) << c.name;
    EXPECT_EQ(error(id), c.error) << c.name;
  }
}

TEST_F(Poll, ACancelledRunsNoteSaysHowSureItCanBe) {
  const std::string sure = "Cancelled. Making sure it didn't start\u2026";
  const std::string never = "Cancelled before it started. Nothing was charged.";
  const std::string maybe = "Cancelled. It may still be charged.";
  auto queued_answer = Scripted::json(200, R"({"status":"IN_QUEUE"})");
  auto running = Scripted::json(200, R"({"status":"IN_PROGRESS"})");
  auto done = Scripted::json(200, R"({"status":"COMPLETED"})");
  struct Case {
    std::string name;
    // The poll goes by this text: of the three first notes used here, only the "Making sure" one
    // still leads to requests.
    std::string first_note;
    std::vector<Scripted> status;
    std::string note;
    std::string run_status = "cancelled";
    bool asks = true;  // whether fal is asked for the status at all
  };
  // In "started after the check" four queued answers take the clock 40 s on, past the check, and
  // the poll still goes on to see IN_PROGRESS. After that a 404 no longer shows that nothing
  // started, so the note is the weaker one. A 404 without a start seen gives the firm one.
  const Case cases[] = {
      // Three cycles of 10 s pass the 30 s check; still queued at the queue limit: never started.
      {"queued past the check", sure, {queued_answer}, never},
      {"gone", sure, {Scripted::json(404, "{}")}, never},
      {"refused", sure, {Scripted::json(400, "{}")}, never},
      {"started after the check",
       sure,
       {queued_answer, queued_answer, queued_answer, queued_answer, running, Scripted::json(404, "{}")},
       maybe},
      {"made after all", sure, {running, done}, "-", "done"},  // collected: the note goes with the move
      {"settled elsewhere", never, {queued_answer}, never, "cancelled", false},
      {"not billed", "Cancelled (not billed)", {queued_answer}, "Cancelled (not billed)", "cancelled", false},
  };
  auto t = quick();
  t.cancel_check = 30s;
  t.queue_limit = 100s;
  t.answer_limit = 1h;
  with(t);
  cycles_are_ten_seconds();
  // The clock isn't set back between cases, so the limits have to be measured from each poll's own
  // start.
  for (const auto& c : cases) {
    const std::string id = queued(settings("nano-banana-2", c.name));
    sql("UPDATE runs SET status = 'cancelled', status_note = " + quoted(c.first_note) + " WHERE id = " + quoted(id));
    fake.script("GET", status_path(id), c.status);
    fake.script("GET", "/m/requests/" + id,
                {Scripted::json(200, R"({"images":[{"url":")" + fake.file_url("p0.png") + R"("}]})")});
    const auto before = fake.count("GET", status_path(id));
    poll(id);
    EXPECT_EQ(note(id), c.note) << c.name;
    EXPECT_EQ(status(id), c.run_status) << c.name;
    if (c.asks) {
      EXPECT_GT(fake.count("GET", status_path(id)), before) << c.name;
    } else {
      EXPECT_EQ(fake.count("GET", status_path(id)), before) << c.name;
    }
  }
}

TEST_F(Poll, NoKeyPausesTheRun) {
  const std::string id = queued(settings("nano-banana-2"));
  // With no client the run becomes unknown, not failed, since nothing was learned about the
  // request.
  r.set_fal(std::nullopt);
  poll(id);
  EXPECT_EQ(status(id), "unknown");
  EXPECT_EQ(note(id), "Paused: add your key in Settings.");
  EXPECT_EQ(error(id), "no fal key");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Poll, ASecondPollOfAWatchedRunSendsNothing) {
  const std::string id = queued(settings("nano-banana-2"));
  // The handle has to live until the poll is over, as it is what marks the run as watched. The
  // poll then leaves both fal and the row alone.
  auto held = r.watch(id);
  ASSERT_TRUE(held);
  poll(id);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(status(id), "queued");
}

}  // namespace
