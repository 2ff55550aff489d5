/*
 * Checks that the supervisor's chat scopes and the film surface's tokens stay in step: registering
 * a chat makes a token the film can look up, beginning a turn marks both sides, and unregistering
 * removes both. Turns and generations hang on a scope, so the chat has to be registered first.
 * Tool calls are tracked by token, and a clock moved by hand shows how long an unfinished call
 * counts as running.
 */
#include <gtest/gtest.h>

#include "tests/core/assistant/host_fixture.hpp"

namespace {

namespace host = quorvella_core::assistant::host;
using quorvella_test::error_text;
using namespace std::chrono_literals;

class Scopes : public quorvella_test::HostTest {};

TEST_F(Scopes, RegisteringAgainReplacesTheTokenAndTheTurn) {
  host::Supervisor s = make("");
  ASSERT_TRUE(s.register_chat("prj", "c"));
  ASSERT_TRUE(s.begin_turn("c", "t1", true, "img_1"));
  const std::string first = s.scope("c")->token;
  auto info = film->lookup(first);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->turn, "t1");
  EXPECT_EQ(info->flags, (quorvella_core::film::TurnFlags{"img_1", false, true}));

  // Registering again without unregistering starts afresh: turn t1 and image img_1 are not carried
  // over, and the old token stops resolving.
  ASSERT_TRUE(s.register_chat("prj", "c"));
  const host::Scope second = *s.scope("c");
  EXPECT_NE(second.token, first);
  EXPECT_FALSE(second.turn);
  EXPECT_EQ(second.generation, 0u);
  EXPECT_FALSE(film->lookup(first));
  EXPECT_EQ(film->lookup(second.token), (quorvella_core::film::TokenInfo{"prj", "c", "", {}}));
}

TEST_F(Scopes, TurnsBeginOnlyInAScopeAndEndOnlyTheirOwn) {
  host::Supervisor s = make("");
  // The refusal must not create a scope as a side effect, which the lookup below confirms.
  auto refused = s.begin_turn("c", "t1", false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(quorvella_core::Error::Kind::Rejected));
  EXPECT_EQ(error_text(refused.error()), "Agent chat scope expired");
  EXPECT_FALSE(s.scope("c"));

  ASSERT_TRUE(s.register_chat("prj", "c"));
  ASSERT_TRUE(s.begin_turn("c", "t1", false, std::nullopt));
  ASSERT_TRUE(s.begin_turn("c", "t2", false, std::nullopt));
  EXPECT_EQ(s.scope("c")->turn, "t2");
  // The end of t1 arrives after t2 has replaced it. Clearing the turn without comparing ids would
  // cut off the newer one.
  s.end_turn("c", "t1");
  EXPECT_EQ(s.scope("c")->turn, "t2");
  s.end_turn("c", "t2");
  EXPECT_FALSE(s.scope("c")->turn);
  // The film surface keeps the last turn: it isn't told of the end.
  EXPECT_EQ(film->lookup(s.scope("c")->token)->turn, "t2");

  // A token the film surface forgot: the turn still begins here.
  film->revoke(s.scope("c")->token);
  EXPECT_TRUE(s.begin_turn("c", "t3", false, std::nullopt));
  EXPECT_EQ(s.scope("c")->turn, "t3");
}

TEST_F(Scopes, UnknownChatsChangeNothing) {
  host::Supervisor s = make("");
  s.bind_generation("x", 3);
  s.end_turn("x", "t");
  s.unregister("x");
  EXPECT_FALSE(s.scope("x"));
  EXPECT_FALSE(s.tool_running("x"));
  ASSERT_TRUE(s.register_chat("prj", "c"));
  s.bind_generation("c", 3);
  EXPECT_EQ(s.scope("c")->generation, 3u);
  // Read before unregistering, because the scope that holds the token is gone afterwards.
  const std::string token = s.scope("c")->token;
  s.unregister("c");
  EXPECT_FALSE(s.scope("c"));
  EXPECT_FALSE(film->lookup(token));
}

TEST_F(Scopes, ToolsRunForUpToTenMinutesOfTheFirstOverlappingCall) {
  host::Supervisor s = make("");
  auto now = std::chrono::steady_clock::time_point() + 1000s;
  // The clock refers to the local `now`, so it has to be taken out of the film again before this
  // test returns.
  film->set_clock([&] { return now; });
  ASSERT_TRUE(s.register_chat("prj", "c"));
  const std::string token = s.scope("c")->token;
  EXPECT_FALSE(s.tool_running("c"));
  {
    // The optional lets the first call end early while the second still holds the entry open.
    auto first = std::make_optional(film->running(token));
    EXPECT_TRUE(s.tool_running("c"));
    now += 100s;
    auto second = film->running(token);
    first.reset();
    now += 499s;  // 599 s after the first began
    EXPECT_TRUE(s.tool_running("c"));
    auto third = film->running(token);
    now += 1s;  // 600 s: the start stays the first call's
    EXPECT_FALSE(s.tool_running("c"));
    EXPECT_FALSE(film->tool_running(token));
  }
  // All ended: the entry is gone, and a new call counts from its own start.
  auto fourth = film->running(token);
  EXPECT_TRUE(s.tool_running("c"));
  film->set_clock({});
}

TEST_F(Scopes, WaitingForToolsWithNoneInFlightReturnsAtOnce) {
  host::Supervisor s = make("");
  EXPECT_TRUE(wait(s.wait_for_tools("c", 3000ms)));
  ASSERT_TRUE(s.register_chat("prj", "c"));
  // A limit of zero still succeeds, since there is no call to wait for.
  EXPECT_TRUE(wait(s.wait_for_tools("c", 0ms)));
}

}  // namespace
