// The bring-in operations on a real core: what each answers, the "bring_in" events it sends (and
// that a failed unit of work sends none), the engine woken when the window leaves its film, and
// the window waiting for a fork of the film it opens.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "core/api/bring.hpp"
#include "core/bring/window.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/fakes/service_engine.hpp"

namespace {

namespace api = quorvella_core::api;
namespace bring = quorvella_core::bring;
namespace json = quorvella_base::json;
using quorvella_test::said;
using Lines = std::vector<std::string>;

// Runs the bring-in operations against the core of the Facade fixture. Reading events() also
// clears it, so each check covers what was sent since the one before.
class BringOps : public quorvella_test::Facade {
 protected:
  // The answer as JSON, or the error's text, so one comparison covers success and failure.
  std::string ask() {
    auto a = api::bring_ask(core);
    return a ? json::write(bring::to_json(a.value())) : a.error().text;
  }
  // The window waiting for a fork to end now.
  void wait_for_window() {
    // The window opens on another thread, so this polls for it: at most 500 rounds of 5 ms, about
    // 2.5 seconds, before the assertion fails.
    for (int i = 0; i < 500 && bring::waiting(core.db) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(bring::waiting(core.db), 1u);
  }
};

TEST_F(BringOps, TheQuestionItsAnswersAndTheEvents) {
  for (const char* name : {"One", "Two", "Three"}) (void)film(name);
  // Nobody signed in: nothing to ask, nothing queued, but the driver still hears of it.
  EXPECT_EQ(ask(), R"({"count":0,"ask":false})");
  EXPECT_EQ(api::bring_answer(core, true).value(), 0);
  EXPECT_EQ(events(), Lines{"bring_in "});

  sign_in();
  EXPECT_EQ(ask(), R"({"count":3,"ask":true})");
  EXPECT_EQ(events(), Lines{}) << "asking only reads";
  // "Not now" stops the question but not the count: three films could still be brought in, and ask
  // turns false.
  EXPECT_EQ(api::bring_answer(core, false).value(), 0);
  EXPECT_EQ(ask(), R"({"count":3,"ask":false})");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'bring_asked:usr_1'"), "not_now");
  EXPECT_EQ(events(), Lines{"bring_in "});
  // A yes is still accepted after "not now" and queues all three films.
  EXPECT_EQ(api::bring_answer(core, true).value(), 3);
  EXPECT_EQ(ask(), R"({"count":0,"ask":false})");
  EXPECT_EQ(api::bring_answer(core, true).value(), 0) << "already on their way";
  // Both yes answers send an event, including the second, which queued nothing.
  EXPECT_EQ(events(), (Lines{"bring_in ", "bring_in "}));
}

TEST_F(BringOps, OneFilmSendsBothEventsWhateverItAnswers) {
  const std::string id = film("Here").id;
  sign_in();
  auto first = api::bring_one(core, id);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first.value());
  // The first event names no film and the second names this one.
  EXPECT_EQ(events(), (Lines{"bring_in ", "bring_in " + id}));
  // Already queued, and a film of the account: false, the same two events.
  EXPECT_FALSE(api::bring_one(core, id).value());
  EXPECT_EQ(events(), (Lines{"bring_in ", "bring_in " + id}));
  const std::string theirs = film("Theirs").id;
  share(theirs, "editor");
  EXPECT_FALSE(api::bring_one(core, theirs).value());
  EXPECT_EQ(events(), (Lines{"bring_in ", "bring_in " + theirs}));
}

TEST_F(BringOps, AFailedUnitOfWorkSendsNothing) {
  const std::string id = film("Here").id;
  sign_in();
  // A film that gave up: a failure is recorded and four tries are used. Retry has to clear both.
  sql("INSERT INTO bring_ins (project_id, account_id, state, claim_id, started_at, failed, tries) VALUES ('" + id +
      "', 'usr_1', 'waiting', 'clm_1', '2026-01-01T00:00:00Z', 'room', 4)");
  ASSERT_EQ(said(api::bring_retry(core, id)), "ok");
  // "1|0" reads as failed being NULL and tries being 0.
  EXPECT_EQ(q("SELECT failed IS NULL, tries FROM bring_ins"), "1|0");
  EXPECT_EQ(events(), Lines{"bring_in "});

  sql("UPDATE bring_ins SET failed = 'room', tries = 4");
  // Without this table the retry fails partway. The row still reading "room|4" shows that its
  // reset was undone with the rest.
  sql("DROP TABLE sync_rejected");
  EXPECT_EQ(said(api::bring_retry(core, id)), "Something went wrong. Try again.");
  EXPECT_EQ(q("SELECT failed, tries FROM bring_ins"), "room|4") << "rolled back";
  // Now the queue itself is gone, so each operation below fails.
  sql("DROP TABLE bring_ins");
  EXPECT_EQ(said(api::bring_one(core, film("Other").id)), "Something went wrong. Try again.");
  EXPECT_EQ(said(api::bring_answer(core, true)), "Something went wrong. Try again.");
  EXPECT_EQ(said(api::bring_ask(core)), "Something went wrong. Try again.");
  // The yes just above failed, so it must not leave a remembered answer that would silence the
  // question.
  EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key LIKE 'bring_asked:%'"), "0");
  EXPECT_EQ(events(), Lines{});
}

TEST_F(BringOps, TheWindowsFilmAndTheEngineWokenWhenItLeaves) {
  auto engine = std::make_shared<quorvella_test::ServiceEngine>(nullptr, nullptr);
  core.sync = engine;
  const std::string id = film("Here").id;
  EXPECT_EQ(api::bring_opened(core, id).value(), id);
  EXPECT_TRUE(bring::is_open(core.db, id));
  EXPECT_EQ(events(), Lines{"bring_in " + id});
  // Opening a film does not wake the engine; leaving it does, once.
  EXPECT_EQ(engine->pokes.load(), 0);
  EXPECT_EQ(api::bring_opened(core, std::nullopt).value(), std::nullopt);
  EXPECT_FALSE(bring::is_open(core.db, id));
  EXPECT_EQ(events(), Lines{"bring_in "});
  EXPECT_EQ(engine->pokes.load(), 1);
  // With no engine set, leaving a film must still answer.
  core.sync = nullptr;
  EXPECT_EQ(api::bring_opened(core, std::nullopt).value(), std::nullopt);
}

TEST_F(BringOps, AWindowWaitsForAForkOfItsFilm) {
  const std::string id = film("Here").id;
  {
    auto fork = bring::Forking::begin(core.db, id);
    ASSERT_TRUE(fork);
    // Opening blocks until the fork ends, so it needs its own thread; called here it would hold up
    // the very code that ends the fork.
    auto shown = std::async(std::launch::async, [&] { return api::bring_opened(core, id); });
    wait_for_window();
    // The new id has to be recorded before reset ends the fork, since that is what releases the
    // window. It then answers "prj_new" instead of the id it asked for.
    fork->moved("prj_new");
    fork.reset();
    auto got = shown.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), "prj_new");
    EXPECT_EQ(events(), Lines{"bring_in prj_new"});
  }
  // A fork that runs past the bound: the call's own id.
  ASSERT_TRUE(api::bring_opened(core, std::nullopt));
  const std::string other = film("Other").id;
  auto fork = bring::Forking::begin(core.db, other);
  ASSERT_TRUE(fork);
  // This fork is still held, so the call gives up after 50 ms and keeps the id it was given.
  EXPECT_EQ(api::bring_opened(core, other, std::chrono::milliseconds(50)).value(), other);
}

}  // namespace
