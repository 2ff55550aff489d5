/*
 * Checks how an unknown run is settled by searching fal's request history. A test makes such a run
 * with `lost`, sets the history that the fake gives back, puts the wall clock some time after
 * sending, and compares the outcome with the stored row. A request is taken as the run's own when
 * its input equals the stored body. If none is found, the time since sending decides whether that
 * proves anything, so the clock has to be set before reconciling.
 */
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "core/db/time.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/clock.hpp"
#include "tests/core/runs/at_fal.hpp"
#include "tests/support/await.hpp"

namespace {

namespace runs = quorvella_core::runs;
namespace repo = quorvella_core::repo;
using namespace std::chrono_literals;
using quorvella_core::models::RunStatus;
using runs::Reconciled;

constexpr const char* endpoint = "fal-ai/nano-banana-2";
const std::string sent_body = R"({"prompt":"a lighthouse","num_images":5})";

// The shipped limits: the deadline is 45 minutes after sending.
struct Reconcile : quorvella_test::AtFal {
  Reconcile() {
    r = runs::Runner(db(), runs::Timing{}, rt.executor(), rt.blocking());
    r.set_fal(client_at(fake.base()));
  }
  // Two days back keeps the set clock behind the real one even in the oldest case, 86,401 s after
  // sending. The value is fixed once per test, so the runs of several `lost` calls share it.
  const std::chrono::system_clock::time_point sent_at = std::chrono::system_clock::now() - 48h;

  // An unknown run of these settings that sent `sent_body` at `sent_at`, without fal's handle.
  std::string lost(const quorvella_gen::models::GenSettings& s = settings("nano-banana-2")) {
    const std::string id = submitting(s);
    repo::runs::mark_sending(db(), id, quorvella_base::json::parse_strict(sent_body).value()).value();
    // Comes after mark_sending, so that this time is the one that stands in the row.
    sql(fmt::format("UPDATE runs SET sent_at = '{}' WHERE id = '{}'",
                    quorvella_core::db::stamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(sent_at)), id));
    repo::runs::transition(db(), id, RunStatus::Unknown, std::string("This may already have been made and charged."),
                           std::nullopt)
        .value();
    return id;
  }
  void now_is(std::chrono::seconds after_sending) {
    const auto at = sent_at + after_sending;
    runs::set_wall([at] { return at; });
  }
  // The arguments go in as raw JSON: an end time brings its own quotes, and a bare null means the
  // request hasn't ended. Doubled braces are fmt's way to write single ones.
  static std::string item(const std::string& id, const std::string& input,
                          const std::string& ended = R"("2026-01-01T00:00:00Z")", const std::string& code = "200",
                          const std::string& output = R"({"images":[{"url":"x"}]})") {
    return fmt::format(R"({{"request_id":"{}","json_input":{},"ended_at":{},"status_code":{},"json_output":{}}})", id,
                       input, ended, code, output);
  }
  // Blocks until the coroutine has finished on the runtime's executor. An error is thrown with its
  // text, so it can't pass for an outcome such as cant_tell.
  Reconciled reconcile(const std::string& id) {
    auto done = quorvella_test::await(rt.executor(), runs::Runner::reconcile(r, id));
    if (!done) throw std::runtime_error(done.error().to_string());
    return done.value();
  }
  std::size_t searches() const { return fake.count("GET", "/v1/models/requests/by-endpoint"); }
};

TEST_F(Reconcile, TheHistoryDecidesOnlyWhenItIsClear) {
  const std::string other_input = R"({"prompt":"a lighthouse","num_images":5,"seed":7})";
  // Another film's run owns this request already.
  const auto other = film("Other");
  const std::string theirs = run(other.id, other.s01, "done");
  // This item's input will equal the sent body, so having an owner is the one thing that keeps it
  // from being taken for the lost run's.
  sql("UPDATE runs SET fal_request_id = 'r-known' WHERE id = " + quoted(theirs));

  std::vector<std::string> five_pages;
  // At 100 items a page, 501 are five full pages and one item more. None of them matches, but five
  // pages don't reach the end, so the missing match proves nothing.
  for (int i = 0; i < 501; ++i)
    five_pages.push_back(item(fmt::format("r{}", i), fmt::format(R"({{"prompt":"p{}"}})", i)));

  struct Case {
    std::string name;
    std::vector<std::string> history;
    std::chrono::seconds after;
    Reconciled outcome;
    std::string status;
  };
  // never_made needs a history read to its end, no item that could be the run's, and an age past
  // the 45 minutes: 30 minutes is too early, 50 is enough. Anything doubtful gives cant_tell and
  // leaves the run unknown, because a wrong never_made would invite a retry that is charged twice.
  // So an extra seed, 5.0 for 5, two equal inputs or an unreadable item each block it.
  const Case cases[] = {
      {"nothing yet, before the deadline", {}, 30min, Reconciled::cant_tell, "unknown"},
      {"nothing, past the deadline", {}, 50min, Reconciled::never_made, "failed"},
      {"a day to the second", {}, 86'400s, Reconciled::never_made, "failed"},
      {"another run's request", {item("r-known", sent_body)}, 50min, Reconciled::never_made, "failed"},
      {"two equal inputs", {item("r1", sent_body), item("r2", sent_body)}, 50min, Reconciled::cant_tell, "unknown"},
      {"a near match", {item("r1", other_input)}, 50min, Reconciled::cant_tell, "unknown"},
      {"an item that isn't an object", {"42"}, 50min, Reconciled::cant_tell, "unknown"},
      {"five vs five point oh",
       {item("r1", R"({"prompt":"a lighthouse","num_images":5.0})")},
       50min,
       Reconciled::cant_tell,
       "unknown"},
      {"no pictures",
       {item("r1", sent_body, R"("x")", "200", R"({"images":[]})")},
       50min,
       Reconciled::cant_tell,
       "unknown"},
      {"failed at fal", {item("r1", sent_body, R"("x")", "422")}, 50min, Reconciled::cant_tell, "unknown"},
      {"five full pages", five_pages, 50min, Reconciled::cant_tell, "unknown"},
      {"still running", {item("r1", sent_body, "null")}, 50min, Reconciled::still_running, "unknown"},
  };
  for (const auto& c : cases) {
    // Each case needs a run of its own, as an outcome can move it out of unknown, and other states
    // aren't reconciled.
    const std::string id = lost();
    fake.history(endpoint, c.history);
    now_is(c.after);
    EXPECT_EQ(reconcile(id), c.outcome) << c.name;
    EXPECT_EQ(status(id), c.status) << c.name;
    // A search is recorded once whatever came of it, cant_tell included.
    EXPECT_EQ(count("FROM events WHERE kind = 'reconciled' AND ref_id = " + quoted(id)), "1") << c.name;
  }
  EXPECT_EQ(note(lost()), "This may already have been made and charged.");
  auto last = fake.requests().back();
  EXPECT_EQ(last.header("authorization"), "Key fal-test-key");
  EXPECT_TRUE(last.query.starts_with("endpoint_id=fal-ai%2Fnano-banana-2&start=")) << last.query;
  EXPECT_NE(last.query.find("&expand=payloads&limit=100"), std::string::npos);
  EXPECT_EQ(q("SELECT status_note FROM runs WHERE status = 'unknown' AND status_note LIKE 'It reached%'"),
            "It reached the model and is still being made. Check again in a bit.");
  // The three are the never_made cases: nothing past the deadline, a day to the second, and
  // another run's request.
  EXPECT_EQ(count("FROM runs WHERE status = 'failed' AND status_note = "
                  "'It never reached the model, so nothing was made or charged. Retry to make it.'"),
            "3");
}

TEST_F(Reconcile, RunsItCantReconcileAreNotSearched) {
  now_is(50min);
  const std::string day_and_a_second = lost();
  // One second more than the oldest age that is still searched, 86,400 s.
  now_is(86'401s);
  EXPECT_EQ(reconcile(day_and_a_second), Reconciled::cant_tell);
  // Back within the day, so that the status of the next two runs is what stops the search, not
  // their age.
  now_is(50min);
  const std::string queued_run = queued(settings("nano-banana-2", "queued"));
  EXPECT_EQ(reconcile(queued_run), Reconciled::cant_tell);
  const std::string cancelled = lost();
  sql("UPDATE runs SET status = 'cancelled', status_note = 'Cancelled' WHERE id = " + quoted(cancelled));
  EXPECT_EQ(reconcile(cancelled), Reconciled::cant_tell);
  EXPECT_EQ(searches(), 0u);
  EXPECT_EQ(count("FROM events WHERE kind = 'reconciled'"), "0");
}

TEST_F(Reconcile, AMadeRequestIsCollected) {
  const std::string id = lost();
  fake.history(endpoint, {item("r-made", sent_body, R"("x")", "200",
                               R"({"images":[{"url":")" + fake.file_url("p0.png") + R"("}]})")});
  // Well before the deadline: a match settles the run at once, and only an empty search has to
  // wait for the 45 minutes.
  now_is(20min);
  EXPECT_EQ(reconcile(id), Reconciled::made);
  EXPECT_EQ(q("SELECT fal_request_id FROM runs WHERE id = " + quoted(id)), "r-made");
  // Reconcile returns before the picture is stored, and the collecting goes on by itself. The loop
  // gives it up to 500 times 10 ms, which is 5 s.
  for (int i = 0; i < 500 && status(id) != "done"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status(id), "done");
  EXPECT_EQ(count("FROM images WHERE run_id = " + quoted(id)), "1");
}

TEST_F(Reconcile, AFinishedVideoIsMade) {
  auto s = settings("kling-4");
  s.video = quorvella_gen::models::VideoSettings{std::nullopt, std::nullopt, 5, false};
  // `lost` stores the same sent body whatever the settings, so the item below matches; the
  // settings decide which endpoint's history is searched.
  const std::string id = lost(s);
  fake.history("kling/v4/text-to-video", {item("r-clip", sent_body, R"("x")", "200",
                                               R"({"video":{"url":")" + fake.file_url("none.mp4") + R"("}})")});
  now_is(20min);
  // The outcome and the stored request are what count here; the test doesn't wait for the clip to
  // be collected.
  EXPECT_EQ(reconcile(id), Reconciled::made);
  EXPECT_EQ(q("SELECT fal_request_id FROM runs WHERE id = " + quoted(id)), "r-clip");
}

}  // namespace
