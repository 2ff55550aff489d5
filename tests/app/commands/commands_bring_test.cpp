// The bring-in commands through the dispatcher on a real core: the question and its answers, one
// film with both of its events, the engine woken when the window leaves its film, and a window
// waiting for a fork of the film it opens, within the shell's bound.

#include <chrono>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/bring/window.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/fakes/service_engine.hpp"

namespace {

namespace bring = quorvella_core::bring;
namespace commands = quorvella_app::commands;
using Lines = std::vector<std::string>;
using quorvella_test::Got;

using BringCommands = quorvella_test::Commands;

// The count is the three films plus "Four", made while nobody is signed in. Answering no stops the
// question but leaves the count at 4; answering yes later still takes all four and brings it to 0.
TEST_F(BringCommands, TheQuestionAndItsAnswers) {
  for (const char* name : {"One", "Two", "Three"}) (void)film(name);
  EXPECT_EQ(call("bring_ask").text, R"({"count":0,"ask":false})") << "nobody signed in";
  EXPECT_EQ(call("bring_one", {{"projectId", film("Four").id}}).text, "false");
  sign_in();
  EXPECT_EQ(call("bring_ask").text, R"({"count":4,"ask":true})");
  (void)events();
  EXPECT_EQ(call("bring_answer", {{"yes", false}}).text, "0");
  EXPECT_EQ(call("bring_ask").text, R"({"count":4,"ask":false})");
  EXPECT_EQ(call("bring_answer", {{"yes", true}}).text, "4");
  EXPECT_EQ(call("bring_ask").text, R"({"count":0,"ask":false})");
  // events() hands over what came since it was last read, which is why the last check finds
  // nothing after the refused argument.
  EXPECT_EQ(events(), (Lines{"bring_in ", "bring_in "}));
  const Got word = call("bring_answer", {{"yes", "yes"}});
  EXPECT_FALSE(word.ok);
  EXPECT_TRUE(word.text.starts_with("invalid args `yes` for command `bring_answer`: ")) << word.text;
  EXPECT_EQ(events(), Lines{});
}

// The answer tells whether the film was newly queued: true, then false for the repeat, with the
// same two events both times.
TEST_F(BringCommands, OneFilmSendsBothEventsEvenWhenItIsNotQueued) {
  sign_in();
  const std::string id = film("Here").id;
  EXPECT_EQ(call("bring_one", {{"projectId", id}}).text, "true");
  EXPECT_EQ(events(), (Lines{"bring_in ", "bring_in " + id}));
  EXPECT_EQ(call("bring_one", {{"projectId", id}}).text, "false");
  EXPECT_EQ(events(), (Lines{"bring_in ", "bring_in " + id}));
  // Puts the row in a failed state by hand. The retry clears both the reason and the tries, so the
  // query reads "1|0".
  sql("UPDATE bring_ins SET failed = 'room', tries = 3");
  EXPECT_EQ(call("bring_retry", {{"projectId", id}}).text, "null");
  EXPECT_EQ(q("SELECT failed IS NULL, tries FROM bring_ins"), "1|0");
  EXPECT_EQ(events(), Lines{"bring_in "});
}

// Opening a film leaves the engine alone. A null id and a missing one both mean no film is open,
// and each pokes the engine once, hence 2.
TEST_F(BringCommands, LeavingTheFilmWakesTheEngine) {
  auto engine = std::make_shared<quorvella_test::ServiceEngine>(nullptr, nullptr);
  core.sync = engine;
  const std::string id = film("Here").id;
  EXPECT_EQ(call("bring_opened", {{"projectId", id}}).text, "\"" + id + "\"");
  EXPECT_EQ(engine->pokes.load(), 0);
  EXPECT_EQ(call("bring_opened", {{"projectId", nullptr}}).text, "null");
  EXPECT_EQ(call("bring_opened").text, "null");
  EXPECT_EQ(engine->pokes.load(), 2);
  EXPECT_EQ(events(), (Lines{"bring_in " + id, "bring_in ", "bring_in "}));
}

TEST_F(BringCommands, AWindowWaitsForAForkWithinTheBound) {
  // The shell's bound, short here.
  commands::Services services{};
  services.fork_wait = std::chrono::milliseconds(300);
  // The bound is handed over when a dispatcher is built, so the fixture's one is replaced.
  dispatcher = std::make_unique<commands::Dispatcher>(rt, [this] { return state.get(); }, std::move(services));

  const std::string id = film("Here").id;
  {
    auto fork = bring::Forking::begin(core.db, id);
    ASSERT_TRUE(fork);
    // The call blocks while the fork lasts, so it runs on another thread.
    auto shown = std::async(std::launch::async, [&] { return call("bring_opened", {{"projectId", id}}); });
    // Ends the wait once the call is counted as waiting, or after about 1 s. Without it the fork
    // could end before the call began to wait.
    for (int i = 0; i < 500 && bring::waiting(core.db) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(bring::waiting(core.db), 1u);
    fork->moved("prj_new");
    fork.reset();
    EXPECT_EQ(shown.get().text, "\"prj_new\"");
  }
  // A fork that runs past the bound: the call's own id.
  ASSERT_TRUE(call("bring_opened").ok);
  const std::string other = film("Other").id;
  auto fork = bring::Forking::begin(core.db, other);
  ASSERT_TRUE(fork);
  // This fork is still held during the call, so the answer comes when the 300 ms run out.
  EXPECT_EQ(call("bring_opened", {{"projectId", other}}).text, "\"" + other + "\"");
}

}  // namespace
