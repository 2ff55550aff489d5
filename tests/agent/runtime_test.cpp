// The assistant runtime with the built agent host, the fake provider behind it and a film on a
// temporary data folder: what a person sees of a turn, of Stop, of a host that dies mid-turn,
// of a chat's title and of a Brief draft.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/repo/chats.hpp"
#include "core/runs/runner.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/agent/agent_fixture.hpp"
#include "tests/core/assistant/send_fixture.hpp"

namespace quorvella_agent_test {
namespace {

using quorvella_test::eventually;
namespace art = quorvella_core::assistant::runtime;
namespace fakes = quorvella_test;
namespace sync = quorvella_core::sync;
namespace runs = quorvella_core::runs;
using quorvella_core::Result;

// The answer's stream stops for a minute before the piece holding `text`.
fakes::ProviderAnswer stalls_before(fakes::ProviderAnswer a, const std::string& text) {
  // The answer is a copy, so the caller's pieces keep their pauses. The loop stops at the first
  // piece that matches: for "The first half" and " and the rest.", the text "and the rest" delays
  // the second piece and lets the first through. With no match the answer comes back unchanged.
  for (auto& piece : a.pieces) {
    if (piece.bytes.find(text) != std::string::npos) {
      piece.pause = 60s;
      break;
    }
  }
  return a;
}

// The condition ties this answer to the request that names a chat, so it can stand first in a
// script although the turn's own request arrives earlier.
fakes::ProviderAnswer titled(const std::string& title) {
  return fakes::anthropic::text({title}).only_when("You name chats");
}

class EndToEnd : public quorvella_test::Sends {
 protected:
  // The provider's address enters the environment before the runtime exists, because a host
  // process inherits the environment as it is when it is spawned.
  EndToEnd() {
    ::setenv("QUORVELLA_AGENT_BASE_ANTHROPIC", provider.base().c_str(), 1);
    art::Config config;
    config.host_path = pi_host;
    config.sessions_root = dir / "agent";
    config.brief_debounce = 100ms;
    ar.emplace(db(), hub, film, config, rt);
    ar->set_api_key("anthropic", quorvella_base::Secret("provider-test-key"));
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failure here is thrown,
    // which the framework reports as a failed test.
    if (auto reconciled = ar->reconcile_startup(); !reconciled) throw std::runtime_error(reconciled.error().to_string());
    ar->start_background(runner);
  }
  // The environment belongs to the whole process, so a value left behind would point later tests
  // at a provider that is gone.
  ~EndToEnd() override { ::unsetenv("QUORVELLA_AGENT_BASE_ANTHROPIC"); }

  // Page events until one of `type` that `matches`, within `limit`; every one seen is kept.
  std::optional<json::object> until(const std::string& type, const std::function<bool(const json::object&)>& matches = {},
                                    std::chrono::milliseconds limit = 30s) {
    // Stays empty when the limit passes without a match, which callers check with ASSERT_TRUE. The
    // search covers what page() returns during this call; events already in seen are not looked at
    // again.
    std::optional<json::object> found;
    eventually(
        [&] {
          for (auto& e : page()) {
            seen.push_back(e);
            // The first match wins, yet the loop runs on to the end of the batch so that the
            // events after it are still kept in seen.
            if (!found && e.at("type") == type.c_str() && (!matches || matches(e))) found = e;
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  std::optional<json::object> ended() { return until("turn_ended"); }
  // Joins the text of the deltas gathered since seen was last cleared, so a phrase split over
  // several pieces can be searched as one: "one scene, " and "S01." give "one scene, S01.".
  std::string streamed() const {
    std::string out;
    for (const auto& e : seen) {
      if (e.at("type") == "assistant_delta") out += e.at("text").as_string();
    }
    return out;
  }

  Result<void> stop() {
    // The runtime and the chat id are taken by value, so the coroutine owns what it uses across
    // its suspensions.
    auto stopping = [](art::AssistantRuntime a, std::string c) -> boost::asio::awaitable<std::optional<Result<void>>> {
      co_return co_await a.interrupt(std::move(c));
    };
    return std::move(*wait(sync::scope(sync::you, stopping(*ar, chat))));
  }
  std::optional<std::uint64_t> generation() { return wait(ar->host().current_generation()); }

  // The "messages" of a request the provider got.
  static json::array conversation(const fakes::ProviderRequest& r) { return json::parse(r.body).at("messages").as_array(); }

  fakes::FakeProvider provider;
  runs::Runner runner{db(), runs::Timing{}, rt.executor(), rt.blocking()};
  std::vector<json::object> seen;
};

TEST_F(EndToEnd, AMessageStreamsCallsAFilmToolIsStoredAndNamesTheChat) {
  provider.script({titled("Scenes of the film"),
                   fakes::anthropic::tool_use("toolu_01", "list_scenes", "{}", 3, "Let me look."),
                   fakes::anthropic::text({"There is ", "one scene, ", "S01."})});
  ASSERT_EQ(quorvella_test::answered(send(says("Which scenes are there?"))), "");
  auto end = ended();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->at("outcome"), "done") << json::serialize(*end);
  EXPECT_NE(streamed().find("one scene, S01."), std::string::npos) << streamed();

  // The tool ran on the film and its answer went back to the model.
  const auto requests = provider.requests();
  // A lower bound, because the request for the title may or may not have arrived by now. The turn
  // itself accounts for two: the question, then the same conversation with the tool's result.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-api-key"), "provider-test-key");
  const std::string answered_call = requests[1].body;
  EXPECT_NE(answered_call.find("toolu_01"), std::string::npos);
  // The scene's id comes from the test's film and is not in the scripted answers, so finding it
  // here shows that the tool's real output was sent.
  EXPECT_NE(answered_call.find(f.s01), std::string::npos);
  const std::string turn = last_turn_id();
  EXPECT_EQ(journal(turn), "done");
  const auto step_lines = steps(turn);
  ASSERT_FALSE(step_lines.empty());
  EXPECT_TRUE(step_lines.back().starts_with("done ")) << step_lines.back();

  const auto kept = said(chat);
  ASSERT_GE(kept.size(), 2u);
  EXPECT_TRUE(kept.front().starts_with("user: ")) << kept.front();
  EXPECT_NE(kept.front().find("Which scenes are there?"), std::string::npos);
  EXPECT_TRUE(kept.back().starts_with("assistant: ")) << kept.back();
  EXPECT_NE(kept.back().find("one scene, S01."), std::string::npos) << kept.back();

  // The first exchange names the chat through a small model, asked before the turn's end is
  // told, so its announcement may come before or after that end: the stored title is the event.
  auto title = [&] { return quorvella_core::repo::chats::get_chat(db(), chat).value().title; };
  EXPECT_TRUE(eventually([&] { return title() == "Scenes of the film"; }, 30s)) << title();
  // Read after the wait for the stored title: before that, the last request could still be the
  // turn's own.
  const auto last = provider.requests().back();
  EXPECT_NE(last.body.find("claude-haiku-4-5"), std::string::npos);
}

TEST_F(EndToEnd, StopMidStreamEndsTheTurnAndTheUpstreamRequest) {
  provider.script({titled("A long answer"),
                   stalls_before(fakes::anthropic::text({"The first half", " and the rest."}), "and the rest")});
  ASSERT_EQ(quorvella_test::answered(send(says("Tell me everything."))), "");
  // Stop is sent once the first piece has reached the page, so the turn is known to be streaming
  // and its answer to be stalled before the second piece.
  ASSERT_TRUE(until("assistant_delta", [](const json::object& e) { return e.at("text") == "The first half"; }));
  const auto before = generation();
  ASSERT_TRUE(before);
  ASSERT_TRUE(stop());
  auto end = ended();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->at("outcome"), "interrupted") << json::serialize(*end);
  // Request 0 is the turn's. Its scripted pause is 60 s and this wait 10 s, so the connection has
  // to be closed by the Stop and not by the answer running out.
  EXPECT_TRUE(provider.wait_closed(0, 10s));
  EXPECT_FALSE(ar->is_streaming(chat));
  EXPECT_EQ(journal(last_turn_id()), "interrupted");
  // The host answered the abort: it was not killed for it.
  EXPECT_EQ(generation(), before);
}

TEST_F(EndToEnd, TheHostKilledMidTurnAndTheNextMessageResumesTheConversation) {
  provider.script({titled("A word"), fakes::anthropic::text({"Noted."}).only_when("heron"),
                   stalls_before(fakes::anthropic::text({"Thinking", " it over."}), "it over").only_when("Hold on")});
  ASSERT_EQ(quorvella_test::answered(send(says("Remember the word heron."))), "");
  auto first = ended();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->at("outcome"), "done") << json::serialize(*first);
  seen.clear();

  ASSERT_EQ(quorvella_test::answered(send(says("Hold on a moment."))), "");
  ASSERT_TRUE(until("assistant_delta", [](const json::object& e) { return e.at("text") == "Thinking"; }));
  pid_t pid = 0;
  {
    // The inner block drops this result before the signal is sent; only the number outlives it.
    auto process = wait(ar->host().process());
    ASSERT_TRUE(process) << process.error().to_string();
    pid = static_cast<pid_t>(process.value()->pid());
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The answer is stalled for 60 s and this wait lasts 30 s, so the end seen here comes from the
  // host's death and not from the provider.
  auto killed = ended();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->at("outcome"), "error") << json::serialize(*killed);
  EXPECT_EQ(killed->at("error_class"), "crashed") << json::serialize(*killed);
  EXPECT_FALSE(ar->is_streaming(chat));

  // A new host takes the next message on the same conversation.
  provider.script({fakes::anthropic::text({"The word was heron."}).only_when("Which word")});
  // Used below as an index: with three requests so far, requests[3] is the first one made after
  // the kill.
  const std::size_t asked_before = provider.requests().size();
  ASSERT_EQ(quorvella_test::answered(send(says("Which word did I give you?"))), "");
  auto resumed = ended();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->at("outcome"), "done") << json::serialize(*resumed);
  const auto requests = provider.requests();
  ASSERT_GT(requests.size(), asked_before);
  const json::array messages = conversation(requests[asked_before]);
  // At least the first message, some reply and the new question. The killed host took its memory
  // with it, so the word in the front message shows that the new one got the earlier conversation
  // back.
  ASSERT_GE(messages.size(), 3u) << requests[asked_before].body;
  EXPECT_NE(json::serialize(messages.front()).find("heron"), std::string::npos);
  EXPECT_NE(json::serialize(messages.back()).find("Which word did I give you?"), std::string::npos);
  EXPECT_NE(said(chat).back().find("The word was heron."), std::string::npos);
  EXPECT_NE(generation(), std::nullopt);
}

TEST_F(EndToEnd, ABriefDraftFromTheFilmsDocumentsArrives) {
  provider.script({fakes::anthropic::text({"```markdown\n# Film\n", "Three sisters rob a bank.\n```"})
                       .only_when("You write a film's Brief")});
  document("script.txt", "Three sisters plan a heist in Lisbon.", true);
  page();
  ASSERT_TRUE(ar->schedule_brief(f.id));
  // Leaving "drafting" in any direction ends the wait, so a failed draft shows its state in the
  // next check and does not run into the time limit.
  auto done = until("brief_drafting", [](const json::object& e) { return e.at("state") != "drafting"; });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("state"), "done") << json::serialize(*done);
  std::ifstream in(dir / f.id / "context.md");
  // The scripted answer wraps the draft in a markdown fence and splits it over two pieces. The
  // file must hold the joined text without the fence lines and without a final newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "# Film\nThree sisters rob a bank.");
  // One document and one schedule call lead to a single request, so the index below is sure to be
  // the draft's.
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_NE(provider.requests()[0].body.find("Three sisters plan a heist in Lisbon."), std::string::npos);
  EXPECT_FALSE(ar->brief_drafting(f.id));
}

}  // namespace
}  // namespace quorvella_agent_test
