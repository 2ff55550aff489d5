// The built agent host under the core's own supervisor: its greeting, its replies and its event
// and film call lines are what the program's side of the line protocol reads.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/agent/agent_fixture.hpp"
#include "tests/core/assistant/host_fixture.hpp"
#include "tests/fakes/fake_provider.hpp"

namespace quorvella_agent_test {
namespace {

using quorvella_test::eventually;
using quorvella_test::HostTest;
namespace host = quorvella_core::assistant::host;
namespace fakes = quorvella_test;

class UnderSupervisor : public HostTest {
 protected:
  // Members are built before this body runs, so the provider already has its address. The variable
  // is set before a test makes its supervisor, and the host inherits it.
  UnderSupervisor() { ::setenv("QUORVELLA_AGENT_BASE_ANTHROPIC", provider.base().c_str(), 1); }
  ~UnderSupervisor() override { ::unsetenv("QUORVELLA_AGENT_BASE_ANTHROPIC"); }

  fakes::FakeProvider provider;
};

TEST_F(UnderSupervisor, GreetsOpensAndStreamsATurnTheProgramReads) {
  host::Supervisor s = make_at(pi_host);
  // Subscribed before the first request, so that no event of the turn can pass unheard.
  auto rx = s.subscribe();
  auto models = ask(s, "models");
  ASSERT_TRUE(models) << models.error().to_string();
  ASSERT_TRUE(models.value().is_array());

  // A null session file and a null fork ask for a new conversation; the reply must then name the
  // file it is kept in.
  auto opened = ask(s, "open",
                    json::object{{"chatId", "c1"},
                                 {"root", (dir / "agent").string()},
                                 {"provider", "anthropic"},
                                 {"lease", "l1"},
                                 {"modelId", "claude-fable-5-1"},
                                 {"apiKey", "provider-test-key"},
                                 {"capabilities", json::object{}},
                                 {"pdfs", json::array{}},
                                 {"sessionFile", nullptr},
                                 {"fork", nullptr}});
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened.value().at("sessionFile").is_string());
  EXPECT_TRUE(opened.value().at("hostGeneration").is_number());

  // This session file was not created, and the test wants an error of its own kind for that, not a
  // new empty conversation under the old name.
  auto gone = ask(s, "open", json::object{{"chatId", "c2"}, {"root", (dir / "agent").string()},
                                          {"provider", "anthropic"}, {"lease", "l2"}, {"modelId", "claude-fable-5-1"},
                                          {"apiKey", "k"}, {"sessionFile", (dir / "gone.jsonl").string()}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), quorvella_core::Error::Kind::AgentSessionUnavailable);

  // The chat has no tool scope here: the supervisor refuses the call, and the turn goes on.
  provider.script({fakes::anthropic::tool_use("toolu_01", "list_scenes", "{}"), fakes::anthropic::text({"Fine."})});
  // The reply says no more than that the turn was accepted. Its course and its outcome come as
  // events through rx.
  auto accepted = ask(s, "execute", json::object{{"chatId", "c1"}, {"turnId", "t1"},
                                                 {"turnContext", {{"text", "Scenes?"}}}, {"pdfs", json::array{}}});
  ASSERT_TRUE(accepted) << accepted.error().to_string();

  std::vector<json::object> events;
  ASSERT_TRUE(eventually(
      [&] {
        // Drains what has arrived and returns to the poll. The events vector lives outside the
        // lambda, so it grows from one poll to the next.
        while (auto r = rx.try_recv()) {
          auto* e = std::get_if<host::HostEvent>(&*r);
          // The channel's items are a variant, and those of another kind than HostEvent are passed
          // over.
          if (e == nullptr) continue;
          EXPECT_FALSE(std::holds_alternative<host::HostEvent::Malformed>(e->what));
          EXPECT_FALSE(std::holds_alternative<host::HostEvent::Exited>(e->what));
          if (auto* ev = std::get_if<host::HostEvent::Event>(&e->what)) events.push_back(ev->value);
        }
        // The empty check comes first because back() on an empty vector is undefined.
        return !events.empty() && events.back().at("event") == "settled";
      },
      std::chrono::seconds(20)));
  bool refused = false;
  for (const auto& e : events) {
    if (e.at("event") == "tool_end") {
      // The chat and turn in the message are the ones given to execute: c1 and t1.
      refused = e.at("isError") == true &&
                std::string(e.at("text").as_string()).find("Agent tool scope expired for c1/t1") != std::string::npos;
    }
  }
  EXPECT_TRUE(refused);
  // The wait above ended on "settled", so that is the last event. Its outcome is "done" although
  // the tool call was refused.
  EXPECT_EQ(events.back().at("outcome"), "done");

  wait(s.shutdown());
  auto generation = wait(s.current_generation());
  // After shutdown there is no running host, hence no generation.
  EXPECT_FALSE(generation.has_value());
}

}  // namespace
}  // namespace quorvella_agent_test
