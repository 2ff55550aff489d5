// Sending a turn through the scripted fake host: the refusals, the turn that starts, the late
// failures that end it, the retry's marks, and the watchdog.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "core/repo/agent.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/core/assistant/send_fixture.hpp"

namespace {

using quorvella_test::Sends;
using boost::json::object;
namespace art = quorvella_core::assistant::runtime;
namespace sync = quorvella_core::sync;
using Strings = std::vector<std::string>;

std::vector<std::string> states(const std::vector<boost::json::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string type(e.at("type").as_string());
    out.push_back(type == "assistant_state" ? std::string(e.at("state").as_string()) : type);
  }
  return out;
}

// Each row: how the runtime is set up, the turn, what the send answers, what the page saw, and
// what stayed in the journal and the chat.
TEST_F(Sends, TheRefusalsAndTheLateFailures) {
  struct Row {
    std::string name;
    std::string script;         // rules after "open" and "anchor"
    std::function<void()> set;  // before the send
    art::UserTurn turn;
    std::string answer;         // the refusal's sentence; empty for success
    Strings page;
    std::string journal;        // the turn's journal state; "-" when nothing was journalled
    std::string ended;          // the turn_error's detail, if one was posted
    std::string notes;          // the chat's pending notes afterwards
    bool host_gone = false;
  };
  const std::string budget = "INSERT OR REPLACE INTO user_settings (user_id, key, value) VALUES ('local', 'agent_api_budget_usd', ";
  art::UserTurn screen_only = says(" \n\t");
  screen_only.screen = "Scene S01";
  const std::vector<Row> rows = {
      {"blank", "", {}, says(" \n\t"), "empty message", {}, "-", "", "n1", false},
      {"a screen only", "", {}, screen_only, "empty message", {}, "-", "", "n1", false},
      {"budget 5 of 5",
       "",
       [&] {
         sql(budget + "'5')");
         ASSERT_TRUE(quorvella_core::repo::agent::record_agent_usage(db(), "anthropic", "m", "chat", "t0", "m0", 1, 1, 5.0));
       },
       says("hi"),
       "The monthly assistant API estimate has reached $5.00. Open Settings \u2192 Assistant to increase its limit.",
       {"starting", "idle"},
       "-",
       "",
       "n1",
       false},
      {"budget 0", "", [&] { sql(budget + "'0')"); }, says("hi"), "",
       {"starting", "message_added", "chats_changed", "streaming"}, "running", "", "-", false},
      {"no scope", "", [&] {
         open(chat);
         ar->host().unregister(chat);
       },
       says("hi"), "Agent chat scope expired", {"starting", "message_added", "chats_changed", "idle"}, "prepared", "",
       "n1", false},
      {"the journal can't become running", "",
       [&] {
         sql("CREATE TRIGGER no_running BEFORE UPDATE OF state ON agent_turn_journal WHEN NEW.state = 'running' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       says("hi"), "", {"starting", "message_added", "chats_changed", "message_added", "turn_ended", "idle"}, "crashed",
       "Could not save the assistant turn before sending: database: refused", "n1", false},
      {"execute refused", "execute raw {\"error\":\"no model\",\"ok\":false,\"replyTo\":\"{id}\"}", {}, says("hi"), "",
       {"starting", "message_added", "chats_changed", "message_added", "turn_ended", "idle"}, "crashed", "rejected: no model",
       "n1", true},
      {"execute timing out", "execute silent", {}, says("hi"), "",
       {"starting", "message_added", "chats_changed", "message_added", "turn_ended", "idle"}, "crashed",
       "Agent execute command timed out", "n1", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    chat = new_chat();
    queue("k1", "n1");
    if (ar) wait(ar->host().terminate());  // the next host reads this row's script
    ready(r.script);
    if (r.set) r.set();
    page();
    const auto sent = send(r.turn);
    EXPECT_EQ(quorvella_test::answered(sent), r.answer);
    auto events = page();
    std::erase_if(events, [&](const object& e) { return e.at("type") == "assistant_state" && e.at("state") == "stopped"; });
    EXPECT_EQ(states(events), r.page);
    EXPECT_EQ(q("SELECT COALESCE(MAX(state), '-') FROM agent_turn_journal WHERE chat_id = '" + chat + "'"), r.journal);
    const std::string detail = q("SELECT COALESCE(MAX(json_extract(blocks_json, '$.detail')), '') FROM messages WHERE "
                                 "conversation_id = '" + chat + "' AND role = 'notice'");
    EXPECT_EQ(detail, r.ended);
    EXPECT_EQ(pending(), r.notes) << "notes";
    if (r.host_gone) {
      const std::uint64_t bound = ar->session_of(chat)->generation;
      EXPECT_TRUE(quorvella_test::eventually([&] { return wait(ar->host().current_generation()) != bound; }));
    }
    sql("DROP TRIGGER IF EXISTS no_running");
    sql("DELETE FROM user_settings WHERE key = 'agent_api_budget_usd'");
    sql("DELETE FROM agent_api_usage");
    if (ar->is_streaming(chat)) sync::as_origin(sync::assistant, [&] { ar->end_turn(*ar->session_of(chat), art::TurnOutcome::done()); });
  }
}

TEST_F(Sends, ATurnThatStarts) {
  auto& a = ready();
  queue("k1", "first");
  queue("k2", "second");
  art::UserTurn t = says("  look at this  ");
  t.screen = "Scene S01";
  page();
  ASSERT_EQ(quorvella_test::answered(send(t)), "");
  EXPECT_EQ(states(page()), (Strings{"starting", "message_added", "chats_changed", "streaming"}));
  const auto ctx = context();
  EXPECT_EQ(ctx.at("text").as_string(), "  look at this  ");
  EXPECT_EQ(ctx.at("notes"), (boost::json::array{"first", "second"}));
  EXPECT_EQ(ctx.at("screen").as_string(), "Scene S01");
  EXPECT_TRUE(ctx.at("firstTurn").as_bool());
  EXPECT_TRUE(ctx.at("retryEffects").is_null());
  EXPECT_EQ(ctx.at("kind").as_string(), "chat");
  const std::string turn = last_turn_id();
  EXPECT_EQ(journal(turn), "running");
  EXPECT_EQ(q("SELECT session_file || ' ' || pre_leaf || ' ' || screen_text FROM agent_turn_journal WHERE turn_id = '" + turn + "'"),
            "s1 a1 Scene S01");
  EXPECT_EQ(pending(), "-");
  EXPECT_EQ(q("SELECT data_json FROM events WHERE kind = 'turn_started'"), R"({"retry":false})");
  EXPECT_EQ(said(chat).back(), R"(user: {"attachments":[],"text":"  look at this  "})");
  EXPECT_EQ(a.last_turn(chat), t);
  auto s = a.session_of(chat);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->busy.load());
  EXPECT_FALSE(s->first_turn.load());
  EXPECT_EQ(*s->current_turn.locked(), turn);
  EXPECT_FALSE(film->lookup(a.host().scope(chat)->token)->flags.retry);

  // A second send while it streams is refused, and nothing is journalled for it.
  EXPECT_EQ(quorvella_test::answered(send(says("again"))), "The assistant is answering. Press Stop to interrupt.");
  EXPECT_EQ(q("SELECT count(*) FROM agent_turn_journal"), "1");
  EXPECT_TRUE(page().empty());

  // A retry records no message and leaves the kept turn; the scope knows it is a retry.
  sync::as_origin(sync::assistant, [&] { a.end_turn(*s, art::TurnOutcome::error("x", art::ErrorClass::other)); });
  const std::size_t messages = said(chat).size();
  page();
  ASSERT_EQ(quorvella_test::answered(send_inner(says("other"), std::vector<std::string>{}, false)), "");
  EXPECT_EQ(said(chat).size(), messages);
  EXPECT_EQ(states(page()), (Strings{"starting", "streaming"}));
  EXPECT_EQ(a.last_turn(chat), t);
  EXPECT_EQ(context().at("retryEffects"), boost::json::array{});
  EXPECT_FALSE(context().at("firstTurn").as_bool());
  EXPECT_TRUE(film->lookup(a.host().scope(chat)->token)->flags.retry);
  EXPECT_EQ(q("SELECT retry_root FROM agent_turn_journal WHERE turn_id = '" + last_turn_id() + "'"), turn);
  EXPECT_EQ(q("SELECT group_concat(data_json, ' ') FROM events WHERE kind = 'turn_started'"),
            R"({"retry":false} {"retry":true})");
}

// Two sends of one chat started together: one proceeds, the other is refused while the first
// still prepares (its "anchor" is answered late).
TEST_F(Sends, TwoSendsAtOnce) {
  ready("anchor sleep 400\nanchor reply {\"sessionFile\":\"s1\",\"anchor\":null}\n");
  open(chat);
  auto first = quorvella_test::start(rt, [](Sends* t) -> boost::asio::awaitable<std::string> {
    auto held = [](art::AssistantRuntime a, std::string c) -> boost::asio::awaitable<std::optional<quorvella_core::Result<void>>> {
      co_return co_await a.send(std::move(c), says("one"));
    };
    auto r = co_await sync::scope(sync::you, held(*t->ar, t->chat));
    co_return quorvella_test::answered(*r);
  }(this));
  ASSERT_TRUE(quorvella_test::eventually([&] { return !asked("anchor").empty(); }));
  EXPECT_EQ(quorvella_test::answered(send(says("two"))), "The assistant is answering. Press Stop to interrupt.");
  EXPECT_EQ(first.get().value_or("never ended"), "");
  EXPECT_EQ(q("SELECT count(*) FROM agent_turn_journal"), "1");
}

TEST_F(Sends, TheWatchdog) {
  art::set_clock({});
  auto& a = ready("", [](art::Config& c) { c.stall_limit = std::chrono::milliseconds(300); });

  // Silence past the limit: the host generation goes, the turn ends stuck.
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  auto s = a.session_of(chat);
  const std::string turn = last_turn_id();
  // The end of the turn clears the busy flag first, then writes; the notice comes last.
  const auto notice = [&] {
    return q("SELECT json_extract(blocks_json, '$.class') || ' ' || json_extract(blocks_json, '$.detail') FROM "
             "messages WHERE role = 'notice'");
  };
  EXPECT_TRUE(quorvella_test::eventually([&] { return notice() == "stuck no output"; }, std::chrono::seconds(5)))
      << notice();
  EXPECT_EQ(journal(turn), "crashed");
  EXPECT_TRUE(s->stalled.load());
  EXPECT_TRUE(quorvella_test::eventually([&] { return wait(a.host().current_generation()) != s->generation; }));

  // A film call held past the limit keeps the turn; the silence counts from its end.
  ASSERT_EQ(quorvella_test::answered(send(says("again"))), "");
  s = a.session_of(chat);
  std::optional<quorvella_core::film::Running> call(film->running(a.host().scope(chat)->token));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_TRUE(s->busy.load());
  const auto ended = std::chrono::steady_clock::now();
  call.reset();
  ASSERT_TRUE(quorvella_test::eventually([&] { return !s->busy.load(); }, std::chrono::seconds(5)));
  // The last check that saw the call touched the session at most one interval before it ended.
  EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(40));
}

// Below 250 ms the limit is the check interval: silent past 30 ms, a turn ends after a few
// checks of 30 ms, long before one of 250 ms would have come.
TEST_F(Sends, AShortStallLimitIsTheCheckInterval) {
  art::set_clock({});
  auto& a = ready("", [](art::Config& c) { c.stall_limit = std::chrono::milliseconds(30); });
  ASSERT_EQ(quorvella_test::answered(send(says("hi"))), "");
  const auto sent_at = std::chrono::steady_clock::now();
  auto s = a.session_of(chat);
  ASSERT_TRUE(quorvella_test::eventually([&] { return !s->busy.load(); }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(220));
  EXPECT_TRUE(s->stalled.load());
}

}  // namespace
