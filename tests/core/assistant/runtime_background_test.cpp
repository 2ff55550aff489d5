// Notes for the next turn, the repair at start, the host-event loop, Stop, the end of sessions
// and quitting, through the scripted fake host.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "core/db/time.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/generator.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/core/assistant/send_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using quorvella_test::eventually;
using quorvella_test::Sends;
using boost::json::object;
namespace art = quorvella_core::assistant::runtime;
namespace agent = quorvella_core::repo::agent;
namespace sync = quorvella_core::sync;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// An event line of the turn the host was asked to execute.
std::string event_rule(int seq, const std::string& fields) {
  return fmt::format(
      "execute raw {{\"kind\":\"event\",\"version\":1,\"chatId\":\"{{chatId}}\",\"turnId\":\"{{turnId}}\",\"seq\":{},{}}}\n",
      seq, fields);
}

class Background : public Sends {
 protected:
  std::string notes_of(const std::string& id) const {
    return q("SELECT group_concat(source_key || '=' || note, '|') FROM (SELECT source_key, note FROM "
             "agent_pending_notes WHERE chat_id = '" + id + "' ORDER BY created_at, rowid)");
  }
  std::string ended(const std::string& id = "") const {
    return q("SELECT group_concat(json_extract(blocks_json, '$.class') || ' ' || json_extract(blocks_json, '$.detail'), "
             "'|') FROM messages WHERE role = 'notice' AND conversation_id = '" + (id.empty() ? chat : id) + "'");
  }
  std::string assistant_run(const std::string& status) {
    const std::string r = run(f.id, f.s01, status);
    sql(fmt::format("UPDATE runs SET origin = 'assistant', conversation_id = '{}' WHERE id = '{}'", chat, r));
    return r;
  }
  void note(const std::string& run) {
    sync::as_origin(sync::assistant, [&] { ar->note_run(run); });
  }
  std::size_t spawns() const { return recorded("pid ").size(); }
  void interrupt(const std::string& id, const std::string& want) {
    auto held = [](art::AssistantRuntime a, std::string c) -> boost::asio::awaitable<std::optional<quorvella_core::Result<void>>> {
      co_return co_await a.interrupt(std::move(c));
    };
    EXPECT_EQ(quorvella_test::answered(*wait(sync::scope(sync::you, held(*ar, id)))), want);
  }
};

TEST_F(Background, RunNotes) {
  ready();
  const std::string done = assistant_run("done");
  const std::string a = picture(done), b = picture(done);
  const std::string mine = run(f.id, f.s01, "done");
  sql("UPDATE runs SET conversation_id = '" + chat + "' WHERE id = '" + mine + "'");
  const std::string cancelled = assistant_run("cancelled");
  const std::string failed = assistant_run("failed");
  sql("UPDATE runs SET status_note = 'the model refused', error = 'http 422' WHERE id = '" + failed + "'");
  const std::string bare = assistant_run("collect_failed");
  const std::string chatless = run(f.id, f.s01, "done");
  sql("UPDATE runs SET origin = 'assistant' WHERE id = '" + chatless + "'");
  for (const auto& r : {done, done, mine, cancelled, failed, bare, chatless, std::string("run_none")}) note(r);
  EXPECT_EQ(notes_of(chat), fmt::format("run:{0}:done=[run {0} finished: 2 image(s): {1}, {2}]|"
                                        "run:{3}:failed=[run {3} ended failed: the model refused]|"
                                        "run:{4}:collect_failed=[run {4} ended collect_failed: ]",
                                        done, a, b, failed, bare));

  // A run that can't be read leaves no note and no line.
  const std::string unreadable = assistant_run("failed");
  sql("UPDATE runs SET settings_json = 'not json' WHERE id = '" + unreadable + "'");
  {
    quorvella_test::LogCapture log;
    note(unreadable);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
  EXPECT_EQ(q("SELECT count(*) FROM agent_pending_notes WHERE source_key LIKE 'run:" + unreadable + ":%'"), "0");

  // Two operator notes of one text are both kept.
  const std::string other = new_chat();
  ar->add_note(other, "[run r confirmed by the operator]");
  ar->add_note(other, "[run r confirmed by the operator]");
  EXPECT_EQ(q("SELECT count(*) FROM agent_pending_notes WHERE chat_id = '" + other + "' AND source_key LIKE 'note:%'"), "2");
}

// After missed reports the runs changed in the last 30 minutes are noted again, once each.
TEST_F(Background, RenotingAfterMissedReports) {
  ready();
  quorvella_core::db::set_clock([] { return quorvella_core::db::Instant(std::chrono::hours(500000)); });
  const auto minutes_ago = [](int m) {
    return quorvella_core::db::stamp(quorvella_core::db::Instant(std::chrono::hours(500000)) - std::chrono::minutes(m));
  };
  const std::string recent = assistant_run("failed");
  const std::string old = assistant_run("failed");
  const std::string noted = assistant_run("done");
  sql(fmt::format("UPDATE runs SET updated_at = '{}' WHERE id IN ('{}', '{}')", minutes_ago(29), recent, noted));
  sql(fmt::format("UPDATE runs SET updated_at = '{}' WHERE id = '{}'", minutes_ago(31), old));
  note(noted);
  sync::as_origin(sync::assistant, [&] { ar->renote_recent_runs(); });
  quorvella_core::db::set_clock({});
  EXPECT_EQ(q("SELECT group_concat(source_key, ' ') FROM (SELECT source_key FROM agent_pending_notes ORDER BY rowid)"),
            fmt::format("run:{}:done run:{}:failed", noted, recent));
}

// The forwarder follows the runner: a changed run of the assistant leaves its note.
TEST_F(Background, TheForwarderNotesChangedRuns) {
  ready();
  ar->start_background(film->runner());
  const std::string r = assistant_run("done");
  film->runner().notify(r, f.id);
  EXPECT_TRUE(eventually([&] { return notes_of(chat) != "-"; }));
  EXPECT_EQ(notes_of(chat), fmt::format("run:{0}:done=[run {0} finished: 0 image(s): ]", r));
}

TEST_F(Background, RepairAtStart) {
  ready();
  const std::string gone = new_chat();
  std::vector<std::string> turns;
  for (const std::string& id : {chat, chat, gone}) {
    auto t = sync::as_origin(sync::you, [&] {
      return agent::prepare_agent_turn(db(), id, std::nullopt, "s1", std::nullopt, {}, std::nullopt, std::nullopt);
    });
    ASSERT_TRUE(t);
    turns.push_back(t.value().turn_id);
  }
  ASSERT_TRUE(agent::agent_turn_started(db(), turns[0], {}));
  sql("UPDATE conversations SET deleted_at = 'x' WHERE id = '" + gone + "'");
  page();
  ASSERT_TRUE(ar->reconcile_startup());
  for (const auto& t : turns) EXPECT_EQ(journal(t), "crashed");
  EXPECT_EQ(ended(), "crashed The app closed during this turn. Check any completed actions before Retry.|"
                     "crashed The app closed during this turn. Check any completed actions before Retry.");
  EXPECT_EQ(ended(gone), "-");
  EXPECT_EQ(q("SELECT group_concat(ref_id, ' ') FROM (SELECT ref_id FROM events WHERE kind = 'agent_recovered' ORDER BY ref_id)"),
            std::min(turns[0], turns[1]) + " " + std::max(turns[0], turns[1]));
  EXPECT_EQ(types(page()), (Strings{"message_added", "message_added"}));
  EXPECT_EQ(q("SELECT json_extract(blocks_json, '$.retry') FROM messages WHERE role = 'notice' LIMIT 1"), "1");
  EXPECT_EQ(spawns(), 0u);
}

// The loop hands each event to the turn; a line that is not JSON ends the process's turns.
TEST_F(Background, TheHostEventLoop) {
  ready("execute reply {}\nexecute sleep 100\n" + event_rule(1, R"("event":"assistant","id":"m1","text":"Hello")") +
        event_rule(2, R"("event":"settled","outcome":"done","leaf":"l1")"));
  ar->start_background(film->runner());
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  const std::string turn = last_turn_id();
  EXPECT_TRUE(eventually([&] { return journal(turn) == "done"; }));
  EXPECT_EQ(said(chat).back(), R"(assistant: {"anchor":null,"text":"Hello"})");

  // The chat's title is asked of this host once the turn is done; its answer is awaited before
  // the host goes, so no title starts the next one beside the second send.
  EXPECT_TRUE(eventually([&] { return q("SELECT count(*) FROM agent_api_usage WHERE job = 'title'") == "1"; }));
  ready("execute reply {}\nexecute sleep 100\nexecute raw this is not json\n");
  wait(ar->host().terminate());
  ASSERT_EQ(quorvella_test::answered(send(says("again"))), "");
  EXPECT_TRUE(eventually([&] { return ended() != "-"; }));
  EXPECT_EQ(ended(), "protocol The agent host sent an invalid event");
  EXPECT_FALSE(ar->session_of(chat));
}

// More than 1024 events while the loop is held: the live process is killed and its turns end.
TEST_F(Background, ALoopThatFallsBehind) {
  std::string burst = "execute reply {}\nexecute sleep 200\n";
  for (int i = 1; i <= 1500; ++i) burst += event_rule(i, R"("event":"delta","text":"x")");
  ready(burst);
  ar->start_background(film->runner());
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  const std::string turn = last_turn_id();
  const std::uint64_t generation = ar->session_of(chat)->generation;
  {
    // The loop's first events wait for the writer while the rest overflow the channel.
    auto writer = db().conn();
    std::this_thread::sleep_for(1500ms);
  }
  EXPECT_TRUE(eventually([&] { return wait(ar->host().current_generation()) != generation; }));
  EXPECT_TRUE(eventually([&] { return ended() != "-"; }));
  EXPECT_EQ(journal(turn), "crashed");
  EXPECT_EQ(ended(), "crashed The agent host exited");
}

TEST_F(Background, Stop) {
  // A chat never opened, and a turn that has ended: nothing to stop.
  ready("abort reply {}\n");
  interrupt(chat, "no assistant running");
  open(chat);
  interrupt(chat, "");
  EXPECT_TRUE(asked("abort").empty());

  // "abort" answered at once without a settling event: the turn ends interrupted, the host stays.
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  const std::string turn = last_turn_id();
  const auto generation = wait(ar->host().current_generation());
  interrupt(chat, "");
  EXPECT_TRUE(eventually([&] { return journal(turn) == "interrupted"; }));
  ASSERT_EQ(asked("abort").size(), 1u);
  EXPECT_EQ(asked("abort")[0].at("turnId"), boost::json::value(turn));
  EXPECT_EQ(wait(ar->host().current_generation()), generation);
  EXPECT_TRUE(ar->session_of(chat));
}

// "abort" unanswered: after the abort wait the process goes; the stopped turn ends interrupted,
// the other chat's turn in that process with the exit's error.
TEST_F(Background, AnUnansweredAbort) {
  ready("abort silent\n", [](art::Config& c) { c.abort_wait = 300ms; });
  ar->start_background(film->runner());
  const std::string other = new_chat();
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  ASSERT_EQ(quorvella_test::answered(send(says("hi"), other)), "");
  const std::string stopped = last_turn_id(), running = last_turn_id(other);
  interrupt(chat, "");
  EXPECT_TRUE(eventually([&] { return journal(stopped) == "interrupted" && journal(running) == "crashed"; }));
  EXPECT_TRUE(eventually([&] { return ended(other) != "-"; }));
  EXPECT_EQ(ended(other), "crashed The agent host exited");
  EXPECT_EQ(ended(), "-");
}

TEST_F(Background, StoppingAFilmAndQuitting) {
  ready();
  const std::string mine = chat;
  const std::string theirs = [&] {
    const auto other = Repo::film("Other");
    auto c = quorvella_core::repo::chats::create_chat(db(), other.id, "chat");
    return c.value().id;
  }();
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  open(theirs);
  const std::string turn = last_turn_id();
  ar->stop_project(f.id);
  EXPECT_EQ(journal(turn), "interrupted");
  EXPECT_FALSE(ar->session_of(mine));
  EXPECT_TRUE(ar->session_of(theirs));
  EXPECT_TRUE(eventually([&] { return asked("dispose").size() == 1; }));
  EXPECT_EQ(asked("dispose")[0].at("chatId"), boost::json::value(mine));

  // Quitting while a turn runs: it is interrupted first; then "shutdown" and the process goes.
  chat = theirs;
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  const std::string last = last_turn_id();
  ar->shutdown_all();
  EXPECT_EQ(journal(last), "interrupted");
  EXPECT_TRUE(eventually([&] { return !asked("shutdown").empty(); }));
}

TEST_F(Background, QuittingWithoutAHostStartsNone) {
  ready();
  ar->shutdown_all();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(spawns(), 0u);
  EXPECT_FALSE(wait(ar->host().current_generation()));
}

// The idle sweep runs every idle limit below 30 s: a session idle past it is stopped.
TEST_F(Background, TheIdleSweep) {
  ready("", [](art::Config& c) { c.idle_limit = 200ms; });
  open(chat);
  ar->start_background(film->runner());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(ar->session_of(chat));  // the test's clock has not moved
  advance(1s);
  EXPECT_TRUE(eventually([&] { return !ar->session_of(chat); }, 3s));
  EXPECT_TRUE(eventually([&] { return asked("dispose").size() == 1; }));
}

// The host SIGKILLed while a turn streams and its generate waits for the writer: the call
// still completes for its chat, the turn ends with the exit's error, what it said stays, and
// Retry resumes the stored session file naming the run, without making it again.
TEST_F(Background, TheHostKilledWhileATurnStreams) {
  const auto file = dir / "session-1";
  std::ofstream(file) << "session";
  ready();
  const auto revision = quorvella_core::repo::generator::get_generator(db(), f.id).value().revision;
  const object args{{"revision", revision},
                    {"settings", object{{"prompt", "a lighthouse at dusk"}, {"model_id", "nano-banana-2"},
                                        {"aspect", "16:9"}, {"resolution", "1K"}, {"count", 1},
                                        {"references", boost::json::array()}}}};
  const std::string call =
      R"({"kind":"film","id":"f1","chatId":"{chatId}","turnId":"{turnId}","callId":"pi:{chatId}:{turnId}:1",)"
      R"("operation":"generate","args":)" + boost::json::serialize(args) + "}";
  // Read by the host at its start, which is the first request's. The call comes once the test
  // holds the writer.
  script(opens(file.string()) + anchors(file.string()) + "execute reply {}\n" +
         event_rule(1, R"("event":"assistant","id":"m1","text":"Halfway")") + "execute sleep 500\nexecute raw " + call +
         "\n");
  ar->start_background(film->runner());
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  {
    auto writer = db().conn();
    ASSERT_TRUE(eventually([&] { return ar->host().calls_in_flight(chat) == 1; }));
    const auto pids = recorded("pid ");
    ASSERT_EQ(::kill(std::stoi(pids.back()), SIGKILL), 0);
    // The exit is handled, the chat's token revoked, before the call gets the writer.
    ASSERT_TRUE(eventually([&] { return !wait(ar->host().current_generation()); }));
  }
  const std::string turn = last_turn_id();
  // The journal is written before the notice.
  EXPECT_TRUE(eventually([&] { return ended() != "-"; }));
  EXPECT_EQ(journal(turn), "crashed");
  EXPECT_EQ(ended(), "crashed The agent host exited");
  const Strings said_then = said(chat);
  ASSERT_EQ(said_then.size(), 3u);
  EXPECT_TRUE(said_then[0].starts_with("user: ")) << said_then[0];
  EXPECT_EQ(said_then[1], R"(assistant: {"anchor":null,"text":"Halfway"})");

  // Retry as soon as the turn's notice shows, its call perhaps still finishing: it resumes the
  // session file and names the run the call made, which stays the only one.
  script(opens(file.string()) + anchors(file.string()) + "execute reply {}\n");
  ASSERT_EQ(quorvella_test::answered(retry()), "");
  const std::string id = fmt::format("pi:{}:{}:1", chat, turn);
  const std::string run = q("SELECT id FROM runs WHERE tool_use_id = '" + id + "'");
  EXPECT_EQ(q("SELECT tool || ' ' || state || ' ' || json_extract(result_json, '$.value.run_id') FROM tool_calls"),
            "generate done " + run);
  EXPECT_EQ(q("SELECT count(*) || ' ' || status || ' ' || IFNULL(conversation_id, '-') || ' ' || origin FROM runs "
              "WHERE tool_use_id IS NOT NULL"),
            "1 awaiting_confirm " + chat + " assistant");
  EXPECT_EQ(q("SELECT json_extract(data_json, '$.ok') FROM events WHERE kind = 'tool_call' AND ref_id = '" + id + "'"),
            "1");
  EXPECT_EQ(asked("open").back().at("sessionFile"), boost::json::value(file.string()));
  EXPECT_EQ(context().at("retryEffects"), (boost::json::array{"generate created run " + run}));
  EXPECT_EQ(q("SELECT retry_root FROM agent_turn_journal WHERE turn_id = '" + last_turn_id() + "'"), turn);
  // The retry recorded no message and the film call ran once.
  EXPECT_EQ(said(chat).size(), said_then.size());
  EXPECT_EQ(q("SELECT count(*) FROM tool_calls"), "1");
}

}  // namespace
