// The end of a turn: once, whoever calls; its failures; the host's exit; the step race.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/core/assistant/runtime_fixture.hpp"
#include "tests/support/failing_vfs.hpp"

namespace {

using quorvella_test::RuntimeTest;
using boost::json::object;
namespace art = quorvella_core::assistant::runtime;
namespace sync = quorvella_core::sync;
using Strings = std::vector<std::string>;

// Sets the origin inside the call, so each thread that ends a turn acts as the assistant.
void end(art::AssistantRuntime& a, art::Session& s, art::TurnOutcome o) {
  sync::as_origin(sync::assistant, [&] { a.end_turn(s, std::move(o)); });
}

TEST_F(RuntimeTest, ThreeEndsActOnceAndAskForATitle) {
  auto& a = runtime();
  auto s = open(chat);
  const std::string turn = begin(*s);
  event(*s, 1, {{"event", "tool_start"}, {"name", "mcp__quorvella__list_scenes"}, {"id", "c1"}});
  // Throws away the events of the tool's start, so that what is read next comes from the ending
  // alone.
  page();
  std::vector<std::thread> ends;
  for (int i = 0; i < 3; ++i) ends.emplace_back([&] { end(a, *s, art::TurnOutcome::done()); });
  for (auto& t : ends) t.join();
  const auto events = page();
  // One pair of events for three calls: the first to get through closes the turn, and the others
  // find nothing left to end.
  EXPECT_EQ(types(events), (Strings{"turn_ended", "assistant_state"}));
  EXPECT_TRUE(events[0].at("error_class").is_null());
  EXPECT_EQ(events[1].at("state").as_string(), "idle");
  EXPECT_EQ(journal(turn), "done");
  // No tool_end was sent. The ending closes the step, and since the turn went well it counts as
  // done.
  EXPECT_EQ(steps(turn), (Strings{"done Checking the scenes"}));
  // The title is asked for in the background after the turn has ended, so the test waits for the
  // request to show in the host's record.
  EXPECT_TRUE(quorvella_test::eventually([&] {
    for (const auto& l : recorded("in ")) {
      if (l.find("\"oneoff\"") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(q("SELECT data_json FROM events WHERE kind = 'turn_ended'"), R"({"class":null,"outcome":"done"})");
}

TEST_F(RuntimeTest, StopWhileAToolRuns) {
  auto& a = runtime();
  auto s = open(chat);
  const std::string turn = begin(*s);
  event(*s, 1, {{"event", "tool_start"}, {"name", "mcp__quorvella__add_note"}, {"id", "c1"}, {"args", object{{"scene_code", "12"}}}});
  page();
  end(a, *s, art::TurnOutcome::interrupted());
  // The step's words come from the tool and its arguments: the scene code "12" is named, and the
  // stop turns the running step into a failed one.
  EXPECT_EQ(steps(turn), (Strings{"failed Stopped while leaving a note on 12"}));
  EXPECT_EQ(types(page()), (Strings{"turn_ended", "assistant_state"}));
  EXPECT_EQ(journal(turn), "interrupted");
}

TEST_F(RuntimeTest, TheHostsExitByTheSessionsFlags) {
  auto& a = runtime();
  struct Row {
    std::string flags;
    Strings page;
    std::string outcome;
  };
  // The rows fix which flag wins when several are set: a failed save, then an invalid host event,
  // then a stall, then a stop, and with none a plain crash. For example "stall stop" ends as
  // stuck, not interrupted. A plain stop adds no message to the chat.
  for (const Row& r : std::vector<Row>{
           {"save host stall", {"message_added", "turn_ended", "assistant_state", "assistant_state"}, "crashed Could not save the assistant response"},
           {"host stall stop", {"message_added", "turn_ended", "assistant_state", "assistant_state"}, "protocol The agent host sent an invalid event"},
           {"stall stop", {"message_added", "turn_ended", "assistant_state", "assistant_state"}, "stuck no output"},
           {"stop", {"turn_ended", "assistant_state", "assistant_state"}, "interrupted"},
           {"", {"message_added", "turn_ended", "assistant_state", "assistant_state"}, "crashed The agent host exited"},
           {"idle", {"assistant_state"}, ""}}) {
    SCOPED_TRACE(r.flags);
    auto s = open(chat);
    // In the idle row no turn is open, so there is nothing to end and the page gets the stopped
    // state alone.
    if (r.flags != "idle") begin(*s);
    s->save_failed = r.flags.find("save") != std::string::npos;
    s->host_invalid = r.flags.find("host") != std::string::npos;
    s->stalled = r.flags.find("stall") != std::string::npos;
    s->interrupted = r.flags.find("stop") != std::string::npos;
    page();
    // The exit is reported for the session's own host generation; the host itself isn't killed in
    // this test.
    wait(a.on_host_exit(s->generation));
    const auto events = page();
    EXPECT_EQ(types(events), r.page);
    EXPECT_EQ(events.back().at("state").as_string(), "stopped");
    // After an open turn two states follow its end, so turn_ended is third from last. The idle row
    // has one event and is passed over.
    if (events.size() >= 3) {
      const object& ended = events[events.size() - 3];
      const std::string got = ended.at("error_class").is_null()
                                  ? std::string(ended.at("outcome").as_string())
                                  : std::string(ended.at("error_class").as_string()) + " " + std::string(ended.at("message").as_string());
      EXPECT_EQ(got, r.outcome);
    }
    // The exit also drops the session, so the next row's open makes a new one with clear flags.
    EXPECT_FALSE(a.session_of(chat));
  }
}

TEST_F(RuntimeTest, TheHostKilledMidTurn) {
  const auto file = dir / "s1";
  // The session's file has to exist for the last part of the test, where the chat is opened again
  // on it.
  std::ofstream(file) << "session";
  auto& a = runtime(opens(file.string()));
  auto s = open(chat);
  const std::string turn = begin(*s);
  event(*s, 1, {{"event", "tool_start"}, {"name", "mcp__quorvella__list_scenes"}, {"id", "c1"}});
  event(*s, 2, {{"event", "assistant"}, {"id", "m1"}, {"text", "half"}, {"usage", object{{"input", 1}, {"output", 1}, {"estimatedUsd", 0.1}}}});
  page();
  wait(a.host().terminate());
  wait(a.on_host_exit(s->generation));
  const auto events = page();
  ASSERT_EQ(types(events), (Strings{"message_added", "turn_ended", "assistant_state", "assistant_state"}));
  EXPECT_EQ(events[1].at("message").as_string(), "The agent host exited");
  EXPECT_EQ(events[1].at("error_class").as_string(), "crashed");
  EXPECT_EQ(events[3].at("state").as_string(), "stopped");
  EXPECT_EQ(journal(turn), "crashed");
  EXPECT_EQ(steps(turn), (Strings{"failed Couldn't check the scenes"}));
  // The text that came before the crash stays in the chat, and its usage is booked once.
  EXPECT_EQ(said(chat)[1], R"(assistant: {"anchor":null,"text":"half"})");
  EXPECT_EQ(q("SELECT count(*) FROM agent_api_usage"), "1");
  open(chat);
  const auto lines = recorded("in ");
  std::string last_open;
  // The record also holds the first open, so the loop keeps the last match, which is the one made
  // after the crash.
  for (const auto& l : lines) {
    if (l.find("\"kind\":\"open\"") != std::string::npos) last_open = l;
  }
  EXPECT_NE(last_open.find(R"("sessionFile":")" + file.string() + "\""), std::string::npos) << last_open;
}

// The step and the end of a turn both hold the current-turn lock across their writes, so a
// step racing the end lands before the close or not at all.
TEST_F(RuntimeTest, AStepRacingTheEndNeverStaysRunning) {
  auto& a = runtime();
  auto s = open(chat);
  // Which side wins differs from round to round, so the race is run many times to meet both
  // orders.
  for (int round = 0; round < 500; ++round) {
    const std::string turn = begin(*s);
    event(*s, 1, {{"event", "tool_start"}, {"name", "mcp__quorvella__list_scenes"}, {"id", "c1"}});
    // The barrier lets both threads go together; without it the thread started first would nearly
    // always lead.
    std::barrier go(2);
    std::thread stepper([&] {
      go.arrive_and_wait();
      event(*s, 2, {{"event", "tool_start"}, {"name", "mcp__quorvella__list_assets"}, {"id", "c2"}});
      event(*s, 3, {{"event", "tool_end"}, {"id", "c1"}});
    });
    go.arrive_and_wait();
    end(a, *s, art::TurnOutcome::error("boom", art::ErrorClass::other));
    // Joined before counting, so that a late write by the stepper would be seen.
    stepper.join();
    // Whichever came first, no step may stay running: c2 was either written in time and closed
    // with the turn, or not written.
    ASSERT_EQ(q("SELECT count(*) FROM chat_steps WHERE turn_id = '" + turn + "' AND state = 'running'"), "0")
        << "round " << round;
  }
}

// A step waiting for the disk holds up neither Stop nor the watchdog, which read the turn on a
// run-time worker.
TEST_F(RuntimeTest, StopIsntHeldUpByAStepWaitingForTheDisk) {
  using namespace std::chrono_literals;
  auto& a = runtime(opens() + "abort reply {}\n");
  auto s = open(chat);
  begin(*s);
  // A task's value must be default-constructible; a `Result` isn't.
  using Stopped = std::optional<quorvella_core::Result<void>>;
  auto kept = [](boost::asio::awaitable<quorvella_core::Result<void>> t) -> boost::asio::awaitable<Stopped> {
    co_return co_await std::move(t);
  };
  std::thread stepper;
  std::optional<Stopped> stopped;
  {
    // The connection is taken before the step's thread starts, so the step has to wait for it
    // until this block ends.
    auto held = db().conn();
    stepper = std::thread([&] {
      const art::StepRecord r{"search", "Looking", "running", std::string("c1"), std::nullopt};
      sync::as_origin(sync::assistant, [&] { a.step(*s, r, false); });
    });
    std::this_thread::sleep_for(200ms);  // the step now waits for the writer
    auto stopping = quorvella_test::start(rt, sync::scope(sync::you, kept(a.interrupt(chat))));
    // The abort reaches the host while the connection is still held, which shows that Stop got
    // past the waiting step.
    EXPECT_TRUE(quorvella_test::eventually([&] { return asked("abort").size() == 1; }, 3s));
    stopped = stopping.get(1s);
  }
  // The join must stand outside the block: the step needs the connection held there, so joining
  // inside would wait for ever.
  stepper.join();
  // The outer optional is empty if no answer came in time, the inner one if the task gave no
  // value. The Result itself is checked on the next line.
  ASSERT_TRUE(stopped && *stopped) << "Stop waited for the step's write";
  EXPECT_TRUE(**stopped);
  // The journal needs the database too, so it can say interrupted only after the connection is
  // free; hence the wait.
  EXPECT_TRUE(quorvella_test::eventually([&] { return journal(current_turn) == "interrupted"; }));
}

struct FailingDisk {
  quorvella_test::FailingVfs vfs;
};
// Bases are built in this order, so the failing disk is in place before the fixture opens its
// database and is taken down after it.
class FailedEnds : public FailingDisk, public RuntimeTest {};

TEST_F(FailedEnds, TheWorkCloseAndTheJournalWrite) {
  using quorvella_test::FailingVfs;
  auto& a = runtime();
  auto s = open(chat);

  // The work can't be closed: the user is told, the journal says crashed.
  std::string turn = begin(*s);
  page();
  // The failure is limited, so the writes after it go through; that is how the message and the
  // crashed journal entry can still be stored.
  vfs.fail(FailingVfs::Op::write, 1, FailingVfs::Failure::io, 1);
  end(a, *s, art::TurnOutcome::done());
  vfs.heal();
  auto events = page();
  ASSERT_EQ(types(events), (Strings{"message_added", "turn_ended", "assistant_state"}));
  // The caller asked for done, but the outcome turns into an error because the work wasn't saved,
  // and no title is asked for.
  EXPECT_EQ(events[1].at("outcome").as_string(), "error");
  EXPECT_EQ(events[1].at("error_class").as_string(), "other");
  EXPECT_EQ(events[1].at("message").as_string(), "Could not save the assistant turn. Try again after storage is available.");
  EXPECT_EQ(journal(turn), "crashed");
  EXPECT_FALSE(a.titling(chat));

  // Nothing can be written: the notice text and idle only, and the host is stopped.
  turn = begin(*s);
  page();
  // Without a limit writes go on failing until heal(), so the fallback fails as well.
  vfs.fail(FailingVfs::Op::write, 1);
  end(a, *s, art::TurnOutcome::done());
  vfs.heal();
  events = page();
  // No turn_ended is sent, since no outcome could be stored. The page gets the notice's text
  // directly and is told the chat is idle.
  ASSERT_EQ(types(events), (Strings{"notice", "assistant_state"}));
  EXPECT_EQ(events[0].at("text").as_string(), "Could not save the assistant outcome. Check local storage, then reopen this chat.");
  EXPECT_EQ(events[1].at("state").as_string(), "idle");
  EXPECT_TRUE(s->save_failed.load());
  EXPECT_FALSE(a.titling(chat));
  // A changed generation shows that the session's host is gone. It is stopped in the background,
  // so the test polls for it.
  EXPECT_TRUE(quorvella_test::eventually([&] { return wait(a.host().current_generation()) != s->generation; }));

  // A notice that can't be stored sends nothing.
  page();
  vfs.fail(FailingVfs::Op::write, 1);
  sync::as_origin(sync::assistant, [&] { a.notice(f.id, chat, object{{"kind", "x"}}); });
  vfs.heal();
  EXPECT_TRUE(page().empty());
}

}  // namespace
