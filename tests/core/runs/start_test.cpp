/*
 * Puts run rows into the database as an earlier session could have left them, then has the runner
 * resume them, take a key or check one again, and compares the stored status and note with what is
 * expected. The rows are written with plain SQL and not through the runner. A subscription is
 * taken just before the call under test, so what is drained from it afterwards is what that call
 * announced. The last test follows the origin label of a spawned task through a pause and a
 * database write on the blocking pool.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/repo/runs.hpp"
#include "core/runs/notes.hpp"
#include "core/sync/scope.hpp"
#include "gen/press/press.hpp"
#include "tests/core/runs/local.hpp"

namespace {

namespace runs = quorvella_core::runs;
namespace notes = quorvella_core::runs::notes;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Resume : quorvella_test::Local {
  // A run in `status` with `note` (none when empty), changed at `updated`, with fal's status
  // address when `answered`.
  std::string left(const std::string& project, const std::string& status, std::string_view note, bool answered = false,
                   const std::string& updated = "") {
    const std::string id = run(project, std::nullopt, status, quorvella_test::at(++made_));
    // An empty note becomes SQL NULL, not an empty string. With no `updated` the row gets SQLite's
    // current UTC time and so counts as just changed; a given one is pasted between quotes as it
    // stands, so it must hold no quote itself.
    sql(fmt::format("UPDATE runs SET status_note = {}, fal_status_url = {}, updated_at = {} WHERE id = '{}'",
                    note.empty() ? "NULL" : quoted(note), answered ? "'http://x/status'" : "NULL",
                    updated.empty() ? "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')" : "'" + updated + "'", id));
    return id;
  }
  // Raised before each use, so the first row is made with at(11), the second with at(12), and no
  // two rows of a test get the same value.
  int made_ = 10;
  // The row as the generation service makes it: its id is the one its intent gives.
  std::string of_the_service(const std::string& id, const std::string& intent) {
    const std::string service_id = quorvella_gen::press::run_id(intent);
    // The temporary table carries all columns over without naming them. The copy takes its new id
    // before it goes back into `runs`, where the original still holds the old one, and the table
    // is dropped so that a second call can create it again.
    sql(fmt::format("CREATE TEMP TABLE made AS SELECT * FROM runs WHERE id = '{0}'; UPDATE made SET id = '{1}', "
                    "intent_id = '{2}'; INSERT INTO runs SELECT * FROM made; DROP TABLE made; DELETE FROM runs "
                    "WHERE id = '{0}'",
                    id, service_id, intent));
    return service_id;
  }
  std::string account_film() {
    // The local variable hides the method of the same name, so the call needs `this->`.
    auto film = this->film("Shared");
    sql("UPDATE projects SET account_id = 'acc_1' WHERE id = '" + film.id + "'");
    return film.id;
  }
};

TEST_F(Resume, WhatTheLastSessionLeft) {
  const std::string starting = left(f.id, "submitting", notes::starting);
  const std::string sending = left(f.id, "submitting", notes::sending);
  const std::string unsent = left(f.id, "submitting", "");
  // This row and the two `cancelled` ones after it differ in one input at a time. With a status
  // address and a fresh change time the note stays `making_sure`; without the address, or with a
  // change time in 2020, it becomes `may_be_charged`.
  const std::string watched = left(f.id, "cancelled", notes::making_sure, true);
  const std::string unanswered = left(f.id, "cancelled", notes::making_sure);
  const std::string old = left(f.id, "cancelled", notes::making_sure, true, "2020-01-01T00:00:00.000000000Z");
  const std::string paused = left(f.id, "unknown", notes::paused);
  // An account film's runs are the service's: a press, and rows that came by pull.
  const std::string shared = account_film();
  const std::string press = of_the_service(left(shared, "submitting", notes::starting), "i-press");
  const std::string pulled = of_the_service(left(shared, "cancelled", notes::making_sure), "i-pulled");

  auto rx = runner.subscribe();
  ASSERT_TRUE(runner.resume_all());
  // Each expected text is status and note joined by a bar. The last two rows have the same status
  // and note as `starting` and `unanswered` above, but lie in an account film under a service id,
  // and must come through unchanged.
  const std::vector<std::pair<std::string, std::string>> want = {
      {starting, "unknown|This may already have been made and charged."},
      {sending, "unknown|This may already have been made and charged."},
      {unsent, "failed|This never started, so nothing was made. Retry to start it."},
      {watched, "cancelled|" + std::string(notes::making_sure)},
      {unanswered, "cancelled|" + std::string(notes::may_be_charged)},
      {old, "cancelled|" + std::string(notes::may_be_charged)},
      {paused, "unknown|" + std::string(notes::paused)},
      {press, "submitting|" + std::string(notes::starting)},
      {pulled, "cancelled|" + std::string(notes::making_sure)},
  };
  for (const auto& [id, w] : want) EXPECT_EQ(status(id) + "|" + note(id), w) << id;
  // Even the run that turned to `failed` has no error stored; its explanation is in the note.
  EXPECT_EQ(q("SELECT count(*) FROM runs WHERE error IS NOT NULL"), "0");
  // The three runs whose status changed are announced, in the order they were made. `unanswered`
  // and `old` got a new note only, and no announcement is expected for them.
  EXPECT_EQ(drained(rx), (std::vector<std::string>{starting, sending, unsent}));
}

TEST_F(Resume, AKeyResumesThePausedRuns) {
  const std::string paused = left(f.id, "unknown", notes::paused);
  // Has the same status as the paused run but another note, so it shows that the note decides
  // which runs a new key picks up.
  const std::string other = left(f.id, "unknown", "No answer yet.");
  // The resumed run's poll asks a port that never answers, so the run stays as the key left it
  // while the test looks (without an answer address the poll fails it at once).
  sql("UPDATE runs SET fal_status_url = " + quoted(silent() + "/status") +
      ", fal_response_url = " + quoted(silent() + "/response") + " WHERE id = '" + paused + "'");
  ASSERT_TRUE(runner.resume_all());
  EXPECT_EQ(status(paused), "unknown");
  // Subscribed after resume_all, so the single id drained below is the key's doing.
  auto rx = runner.subscribe();
  key();
  EXPECT_EQ(status(paused) + "|" + note(paused), "queued|Checking");
  EXPECT_EQ(status(other), "unknown");
  EXPECT_EQ(drained(rx), std::vector<std::string>{paused});
  runner.set_fal(std::nullopt);
  EXPECT_FALSE(runner.has_fal());
}

TEST_F(Resume, CheckAgain) {
  auto said = [&](const std::string& id) {
    auto r = runner.check_again(id);
    return r ? std::string("ok") : quorvella_test::refusal(r.error());
  };
  // Neither of these rows has a status address. For an unknown run that means there is nothing to
  // ask, for a failed one that it never began.
  EXPECT_EQ(said(left(f.id, "unknown", "")),
            "There's nothing to check: no answer came back, so it may already have been made and charged.");
  EXPECT_EQ(said(left(f.id, "failed", "")), "This never started, so nothing was made. Retry to start it.");
  // The check's poll asks a port that never answers, so the run stays as the check left it while
  // the test looks (without a fal key or answer address the poll fails it at once).
  key();
  const std::string answered = left(f.id, "unknown", "", true);
  // Replaces the placeholder address that `left` wrote and adds a response address, which `left`
  // doesn't set.
  sql("UPDATE runs SET fal_status_url = " + quoted(silent() + "/status") +
      ", fal_response_url = " + quoted(silent() + "/response") + " WHERE id = '" + answered + "'");
  auto rx = runner.subscribe();
  EXPECT_EQ(said(answered), "ok");
  EXPECT_EQ(status(answered) + "|" + note(answered), "queued|Checking");
  EXPECT_EQ(q("SELECT data_json FROM events WHERE kind = 'check_again' AND ref_id = '" + answered + "'"), "{}");
  EXPECT_EQ(drained(rx), std::vector<std::string>{answered});
  // No longer unknown: left alone.
  EXPECT_EQ(said(answered), "ok");
  // The second check found the run `queued`, answered ok and recorded nothing, so the count stays
  // at one.
  EXPECT_EQ(count("FROM events WHERE kind = 'check_again'"), "1");
  EXPECT_EQ(said("run_none"), "not found: run run_none");
}

TEST_F(Resume, TaskWritesAreTheSystemsAndTheLabelStaysWithTheTask) {
  // With one worker both tasks below share a thread. A label kept for the thread and not for the
  // task would show up in the wrong one after the pause.
  quorvella_core::runtime::Runtime one(1);
  runs::Runner on_one(db(), runs::Timing{}, one.executor(), one.blocking());
  const std::string id = left(f.id, "queued", "");
  std::promise<std::vector<std::string>> seen;
  std::promise<std::string> neighbour;
  auto origin = [] {
    auto o = quorvella_core::sync::current_origin();
    return o ? std::string(*o) : std::string("-");
  };
  auto& pool = one.blocking();
  // The lambda captures nothing and takes all it needs as parameters, because those live in the
  // coroutine's frame, while captures would go with the temporary closure at the end of this
  // statement. `seen` is passed by reference and must outlive the task.
  on_one.spawn([](std::promise<std::vector<std::string>>& out, std::string run, quorvella_core::db::Db d,
                  quorvella_core::runtime::BlockingPool& pool, auto origin) -> asio::awaitable<void> {
    std::vector<std::string> labels{origin()};
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::use_awaitable);
    labels.push_back(origin());
    // By reference to the frame.
    auto write = [&d, &run] {
      return quorvella_core::repo::runs::transition(d, run, quorvella_core::models::RunStatus::Running,
                                                    std::string("Making it"), std::nullopt);
    };
    // The frame stays suspended until the job is done, so the references `write` holds to `d` and
    // `run` remain valid on the pool's thread.
    auto wrote = co_await quorvella_core::runtime::spawn_blocking(pool, write);
    labels.push_back(wrote ? "wrote" : wrote.error().to_string());
    out.set_value(labels);
  }(seen, id, db(), pool, origin));
  // Runs on the same worker while the first task waits.
  asio::co_spawn(one.executor(),
                 quorvella_core::sync::scope(quorvella_core::sync::you,
                                             [](std::promise<std::string>& out, auto origin) -> asio::awaitable<void> {
                                               out.set_value(origin());
                                               co_return;
                                             }(neighbour, origin)),
                 asio::detached);
  auto labels = seen.get_future();
  // The bounded wait turns a task that hangs into a failure after ten seconds; a plain get() would
  // block the whole test program.
  ASSERT_EQ(labels.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(labels.get(), (std::vector<std::string>{"system", "system", "wrote"}));
  EXPECT_EQ(neighbour.get_future().get(), "you");
  // The newest outbox row comes from the write made on the pool's thread, so the label has to
  // travel with the job to be stored there.
  EXPECT_EQ(q("SELECT origin, tbl, row_id FROM sync_outbox ORDER BY seq DESC LIMIT 1"), "system|runs|" + id);
}

}  // namespace
