// Film call lines from the scripted host: the scope check, the answer, and the count of calls
// in flight per chat that waiters watch. Calls are held in flight by the test holding the
// database's writer, which every write tool's reservation needs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/repo/chats.hpp"
#include "tests/core/assistant/host_fixture.hpp"

namespace {

namespace host = quorvella_core::assistant::host;
namespace json = boost::json;
using namespace std::chrono_literals;
using quorvella_test::eventually;

class FilmCalls : public quorvella_test::HostTest {
 protected:
  FilmCalls() : f(Repo::film()) {
    chat = quorvella_core::repo::chats::create_chat(db(), f.id, "chat").value().id;
    img = image(f.id, run(f.id, f.s01), f.s01);
  }

  // A film call line of the chat.
  static std::string line(const std::string& id, const std::string& chat_id, const std::string& turn,
                          const std::string& call_id, const std::string& operation, const std::string& args) {
    json::object o{{"kind", "film"}, {"operation", operation}, {"turnId", turn}, {"callId", call_id}};
    // An empty id, chat or argument text leaves its key out altogether, which is how the tests
    // make a line without it; an empty string under the key would be another case.
    if (!id.empty()) o["id"] = id;
    if (!chat_id.empty()) o["chatId"] = chat_id;
    if (!args.empty()) o["args"] = quorvella_base::json::parse_strict(args).value();
    return quorvella_base::json::write(o);
  }
  // `turn` only sets the line's turnId. The turn inside `call_id` is written by the caller, so a
  // test can make the two disagree.
  std::string like(const std::string& id, const std::string& call_id, const std::string& turn = "t1") const {
    return line(id, chat, turn, call_id, "like_image", fmt::format(R"({{"image_id": "{}"}})", img));
  }
  // A supervisor whose request "go" makes the host send `lines` before its reply.
  host::Supervisor sending(const std::vector<std::string>& lines, const std::string& after = "go reply {}") {
    // For two lines the script reads "go raw" with the first, "go raw" with the second, then
    // `after`, so the host sends the calls before it replies or exits. The chat is registered
    // before its turn begins, and calls are in scope only for that turn, "t1".
    std::string text;
    for (const auto& l : lines) text += "go raw " + l + "\n";
    host::Supervisor s = make(text + after + "\n");
    EXPECT_TRUE(s.register_chat(f.id, chat));
    EXPECT_TRUE(s.begin_turn(chat, "t1", false, std::nullopt));
    return s;
  }
  // The answer the host read for call `id`, once it has come.
  std::optional<json::object> answer(const std::string& id, std::chrono::milliseconds limit = 20s) const {
    std::optional<json::object> found;
    eventually(
        [&] {
          for (const auto& l : recorded("in ")) {
            auto v = quorvella_base::json::parse_strict(l);
            if (!v || !v.value().is_object()) continue;
            const json::object& o = v.value().as_object();
            const json::value* to = o.if_contains("replyTo");
            if (to && to->is_string() && to->get_string() == id) {
              found = o;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  // Read from the image's row, so it shows whether the call took effect, whatever its answer said.
  std::string liked() const { return q(fmt::format("SELECT liked_at IS NOT NULL FROM images WHERE id = '{}'", img)); }

  quorvella_test::Film f;
  std::string chat;
  std::string img;
};

TEST_F(FilmCalls, CallsOutsideTheTurnAreAnsweredExpiredAndRunNothing) {
  struct Case {
    const char* what;
    std::string line;
    std::string reply_to;
    std::string error;
  };
  const std::string expired = fmt::format("Agent tool scope expired for {}/", chat);
  // A call in scope has an id that starts with pi:, the chat, the current turn and a colon. The
  // final colon matters: without it a call of turn t12 would also start with the prefix of t1. A
  // line without an id is still answered, with an empty replyTo.
  const std::vector<Case> cases{
      {"the previous turn", like("f1", fmt::format("pi:{}:t0:1", chat), "t0"), "f1", expired + "t0"},
      {"the prefix without its last colon", like("f2", fmt::format("pi:{}:t1", chat)), "f2", expired + "t1"},
      {"another chat's prefix", like("f3", "pi:other:t1:1"), "f3", expired + "t1"},
      {"no chatId", line("f4", "", "t1", "pi::t1:1", "like_image", fmt::format(R"({{"image_id": "{}"}})", img)), "f4",
       "Agent tool scope expired for /t1"},
      {"no id", line("", chat, "t0", fmt::format("pi:{}:t0:1", chat), "list_scenes", ""), "", expired + "t0"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  host::Supervisor s = sending(lines);
  ASSERT_TRUE(ask(s, "go"));
  for (const Case& c : cases) {
    auto a = answer(c.reply_to);
    ASSERT_TRUE(a) << c.what;
    // The whole object is compared, so a field too many fails as well as a wrong error.
    EXPECT_EQ(*a, (json::object{{"error", c.error}, {"ok", false}, {"replyTo", c.reply_to}})) << c.what;
  }
  // The host can have its answer before the count has come down, so the test waits for it. The
  // line without a chatId is looked up under the empty chat.
  EXPECT_TRUE(eventually([&] { return s.calls_in_flight(chat) == 0 && s.calls_in_flight("") == 0; }));
  EXPECT_EQ(liked(), "0");
  EXPECT_EQ(q("SELECT count(*) FROM tool_calls"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM events WHERE kind = 'tool_call'"), "0");

  // Between turns the right prefix is out of scope too.
  s.end_turn(chat, "t1");
  script(fmt::format("go raw {}\ngo reply {{}}\n", like("f5", fmt::format("pi:{}:t1:5", chat))));
  // The new script is written first and the old host ended after it, so the host that serves the
  // next request runs the new lines.
  wait(s.terminate());
  ASSERT_TRUE(ask(s, "go"));
  auto between = answer("f5");
  ASSERT_TRUE(between);
  // The chat is still registered here; ending the turn is enough to put its former prefix out of
  // scope.
  EXPECT_EQ(between->at("error"), json::value(expired + "t1"));
  EXPECT_EQ(liked(), "0");
}

TEST_F(FilmCalls, ACallInTheTurnRunsAndIsAnsweredWithItsValue) {
  host::Supervisor s = sending({like("f1", fmt::format("pi:{}:t1:1", chat))});
  ASSERT_TRUE(ask(s, "go"));
  auto a = answer("f1");
  ASSERT_TRUE(a);
  // The tool's own result sits inside "value", next to its kind, and the outer "ok" belongs to the
  // call.
  EXPECT_EQ(*a, (json::object{{"ok", true},
                              {"replyTo", "f1"},
                              {"value", json::object{{"kind", "json"},
                                                     {"value", {{"image_id", img}, {"liked", true}, {"ok", true}}}}}}));
  EXPECT_EQ(liked(), "1");
  // The event is tied to the call by its call id, here pi:, the chat and t1:1.
  EXPECT_EQ(q("SELECT ref_id, data_json FROM events WHERE kind = 'tool_call'"),
            fmt::format(R"(pi:{}:t1:1|{{"ok":true,"tool":"like_image"}})", chat));
  EXPECT_TRUE(eventually([&] { return s.calls_in_flight(chat) == 0; }));
}

TEST_F(FilmCalls, TheSurfaceRefusesATokenRevokedOrReplaced) {
  host::Supervisor s = sending({});
  const std::string old = s.scope(chat)->token;
  // Registering the chat again replaces its token, so `old` must have been copied out before this
  // line.
  ASSERT_TRUE(s.register_chat(f.id, chat));
  auto refused = wait(film->call(old, "list_scenes", std::string("pi:x"), nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "rejected: Agent tool scope expired");
  const std::string now = s.scope(chat)->token;
  // The same call with the current token goes through, so the refusal above was about the token
  // and not the tool or the call id.
  EXPECT_TRUE(wait(film->call(now, "list_scenes", std::string("pi:x"), nullptr)));
  film->revoke(now);
  EXPECT_EQ(wait(film->call(now, "list_scenes", std::nullopt, nullptr)).error().to_string(),
            "rejected: Agent tool scope expired");
}

TEST_F(FilmCalls, WaitersSeeTheCallsInFlightUntilTheirAnswers) {
  // Each call likes a picture of its own, so the two don't meet on one row.
  const std::string other = image(f.id, run(f.id, f.s01), f.s01);
  host::Supervisor s = sending(
      {like("f1", fmt::format("pi:{}:t1:1", chat)),
       line("f2", chat, "t1", fmt::format("pi:{}:t1:2", chat), "like_image", fmt::format(R"({{"image_id": "{}"}})", other))});
  const std::string token = s.scope(chat)->token;
  EXPECT_TRUE(wait(s.wait_for_tools(chat, 3000ms)));  // none: at once
  // Declared outside the block because the wait begins while the writer is held and ends only
  // after it is let go.
  std::optional<quorvella_test::Later<quorvella_core::Result<void>>> waiting;
  {
    // From here to the end of the block the likes can't make their reservations, so both calls
    // stay in flight.
    auto held = db().conn();
    // The host's reply comes while its two calls are still held: a request doesn't wait for the
    // calls sent along with it.
    ASSERT_TRUE(ask(s, "go"));
    ASSERT_TRUE(eventually([&] { return s.calls_in_flight(chat) == 2; }));
    EXPECT_TRUE(s.tool_running(chat));
    EXPECT_TRUE(film->tool_running(token));
    // Longer than the wait: refused, and the calls run on.
    auto refused = wait(s.wait_for_tools(chat, 50ms));
    ASSERT_FALSE(refused);
    EXPECT_EQ(quorvella_test::error_text(refused.error()),
              "A film action from the previous assistant turn is still finishing. Try again shortly before sending or "
              "retrying.");
    waiting.emplace(quorvella_test::start(rt, s.wait_for_tools(chat, 20000ms)));
    EXPECT_FALSE(waiting->ready());
    EXPECT_FALSE(answer("f1", 50ms));
  }
  // Ending within the wait: it returns at the last end.
  auto waited = waiting->get();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  // Read at once, without polling: the wait above may only return when the count is already zero.
  EXPECT_EQ(s.calls_in_flight(chat), 0u);
  EXPECT_FALSE(s.tool_running(chat));
  for (const char* id : {"f1", "f2"}) {
    auto a = answer(id);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(a->at("ok"), true) << id;
  }
}

TEST_F(FilmCalls, ACallRunningWhenItsHostDiesFinishesAndIsCountedDown) {
  host::Supervisor s = sending({like("f1", fmt::format("pi:{}:t1:1", chat))}, "go exit 0");
  // Subscribed before the request that ends the host, so its exit can't be missed.
  auto rx = s.subscribe();
  {
    auto held = db().conn();
    EXPECT_FALSE(ask(s, "go"));
    until_exit(rx);
    // The host is gone by now and the call still counts: its death neither cancels the call nor
    // takes it off the count.
    ASSERT_TRUE(eventually([&] { return s.calls_in_flight(chat) == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return s.calls_in_flight(chat) == 0; }));
  EXPECT_EQ(liked(), "1");
  // With nothing in flight even a wait of no time succeeds.
  EXPECT_TRUE(wait(s.wait_for_tools(chat, 0ms)));
}

// A host that stops reading: the answer waits no longer than a request would, so the chat's
// count comes down while the host still sleeps.
TEST_F(FilmCalls, AnAnswerTheHostDoesntReadIsGivenUpAtTheRequestLimit) {
  // The host pauses for 300 ms before it sends the call, which leaves time for the long request
  // below to fill its input first. After the reply it sleeps for 30 s and reads nothing.
  host::Supervisor s = make("go sleep 300\ngo raw " + like("f1", fmt::format("pi:{}:t1:1", chat)) +
                                "\ngo reply {}\ngo sleep 30000\n",
                            {5000ms, 1500ms});
  ASSERT_TRUE(s.register_chat(f.id, chat));
  ASSERT_TRUE(s.begin_turn(chat, "t1", false, std::nullopt));
  ASSERT_TRUE(wait(s.process()));
  auto go = quorvella_test::start(rt, s.request("go", json::object{}));
  // While the host sleeps, a long request fills its input, so the answer queues behind it.
  auto full = quorvella_test::start(
      rt, s.request("oneoff", json::object{{"timeoutMs", 60000}, {"text", std::string(4 << 20, 'x')}}));
  ASSERT_TRUE(eventually([&] { return s.calls_in_flight(chat) == 1; }));
  // 12 s is well short of the host's 30 s sleep, so the count can't have come down because the
  // host woke up and read the answer.
  EXPECT_TRUE(eventually([&] { return s.calls_in_flight(chat) == 0; }, 12s));
  // Giving up the answer doesn't undo the call: the like stays.
  EXPECT_EQ(liked(), "1");
  // The long request is still waiting, so the input was blocked all along.
  EXPECT_FALSE(full.ready());
}

}  // namespace
