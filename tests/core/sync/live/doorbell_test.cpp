#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/sync/live/live.hpp"
#include "server/server.hpp"
#include "tests/core/sync/live/test_clock.hpp"
#include "tests/fakes/service_engine.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace live = quorvella_core::sync::live;
namespace net = quorvella_core::sync::net;
using quorvella_server::Knob;
using quorvella_server::Server;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

using quorvella_test::TestClock;

// The engine's answers to the doorbell's questions, recorded.
class News final : public quorvella_core::sync::worker::News {
 public:
  bool behind(const std::string& project, std::int64_t head) override {
    std::this_thread::sleep_for(slow.load());
    std::lock_guard lock(mutex_);
    asked_.push_back(project + "@" + std::to_string(head));
    cond_.notify_all();
    return answer;
  }
  void people_changed(const std::string& project) override {
    std::lock_guard lock(mutex_);
    asked_.push_back("people " + project);
    cond_.notify_all();
  }
  bool heard(const std::string& what) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, 20s, [&] { return std::find(asked_.begin(), asked_.end(), what) != asked_.end(); });
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::atomic<bool> answer{true};
  std::atomic<milliseconds> slow{0ms};  // how long each question takes

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> asked_;
};

struct Doorbell : ::testing::Test {
  quorvella_core::runtime::Runtime rt{2};
  std::unique_ptr<Server> server = Server::start().value();
  std::shared_ptr<quorvella_test::ServerToken> token = std::make_shared<quorvella_test::ServerToken>(*server, "u1");
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<News> news = std::make_shared<News>();
  std::shared_ptr<live::Live> state = std::make_shared<live::Live>();
  quorvella_core::sync::worker::Handle handle{nullptr, news, {}, state, nullptr};

  // One token all along, unless a test puts another.
  Doorbell() { token->put(net::Headers{{"authorization", "Bearer " + server->token_for("u1")}}); }

  void start(std::string base = {}) {
    live::Options o{live::Settings{"0.4.5", server->ca_file().string()}, clock};
    boost::asio::co_spawn(rt.executor(),
                          live::run(rt, *live::ws_url(base.empty() ? server->base() : base), token, handle, o),
                          boost::asio::detached);
  }
  // Takes the loop's wake-ups until the one the socket's opening gave.
  void drain() {
    while (handle.wake.try_take()) {
    }
  }
};

TEST_F(Doorbell, RingsAskTheEngineAndTheRestPokesTheLoop) {
  start();
  ASSERT_TRUE(server->wait_doorbells(1));
  ASSERT_TRUE(handle.wake.wait_for(20s));  // a new socket: a full pass
  server->ring_head("film-1", 12);
  ASSERT_TRUE(news->heard("film-1@12"));
  ASSERT_TRUE(handle.wake.wait_for(20s));  // behind: pulled
  news->answer = false;
  server->ring_user("u1", 3);
  server->ring_people("film-2");
  ASSERT_TRUE(news->heard("people film-2"));
  EXPECT_FALSE(handle.wake.try_take());  // not behind, and people poke nothing
  EXPECT_EQ(news->asked(), (std::vector<std::string>{"film-1@12", "@3", "people film-2"}));
  // "h" as text: an unknown message pokes without asking.
  server->doorbell_text(R"({"t":"head","p":"film-1","h":"12"})");
  ASSERT_TRUE(handle.wake.wait_for(20s));
  // Nothing for hello and text that isn't JSON.
  server->doorbell_text(R"({"t":"hello"})");
  server->doorbell_text("h");
  server->ring_people("film-3");
  ASSERT_TRUE(news->heard("people film-3"));
  EXPECT_FALSE(handle.wake.try_take());
  EXPECT_EQ(state->rings.load(), 5u);
  EXPECT_TRUE(state->up.load());
}

TEST_F(Doorbell, CloseCodesDecideTheWait) {
  start();
  ASSERT_TRUE(server->wait_doorbells(1));
  // 4001: again at once, no wait.
  server->doorbell_close(4001);
  ASSERT_TRUE(server->wait_doorbells(2));
  EXPECT_TRUE(clock->waits().empty());
  // 4000: another copy took it; 600 s.
  server->doorbell_close(4000);
  ASSERT_TRUE(clock->until([](const auto& w) { return !w.empty(); }));
  EXPECT_EQ(clock->waits().back(), 600s);
  ASSERT_TRUE(server->wait_doorbells(3));
  // An end without a close, the back-off at 0: a random wait of at most 15 s; ended again soon
  // after, the back-off's first step (0.5 to 1 s) doubled at most.
  server->doorbell_drop();
  ASSERT_TRUE(clock->until([](const auto& w) { return w.size() >= 2; }));
  EXPECT_LE(clock->waits()[1], 15s);
  ASSERT_TRUE(server->wait_doorbells(4));
  server->doorbell_drop();
  ASSERT_TRUE(clock->until([](const auto& w) { return w.size() >= 3; }));
  EXPECT_GE(clock->waits()[2], 500ms);
  EXPECT_LE(clock->waits()[2], 2000ms);
  ASSERT_TRUE(server->wait_doorbells(5));
  // Up for an hour, then 1001: the back-off starts over, a random wait of at most 15 s.
  clock->advance(std::chrono::hours(1), std::chrono::hours(1));
  server->doorbell_close(1001);
  ASSERT_TRUE(clock->until([](const auto& w) { return w.size() >= 4; }));
  EXPECT_LE(clock->waits()[3], 15s);
  ASSERT_TRUE(server->wait_doorbells(6));
  // 4003: kicked; the loop is poked and the doorbell waits for another token.
  drain();
  server->doorbell_close(4003);
  ASSERT_TRUE(clock->until([](const auto& w) { return w.size() >= 7; }));
  EXPECT_EQ(server->doorbells_opened(), 6u);
  for (std::size_t i = 4; i < 7; ++i) EXPECT_EQ(clock->waits()[i], 10s);
  EXPECT_TRUE(handle.wake.try_take());
  token->put(net::Headers{{"authorization", "Bearer " + server->token_for("u2")}});
  ASSERT_TRUE(server->wait_doorbells(7));
}

TEST_F(Doorbell, A401RefreshesOnceThenWaitsForAnotherToken) {
  server->script("GET", "/v1/live", {Knob::json(401, R"({"error":"expired"})")});
  start();
  ASSERT_TRUE(clock->until([](const auto& w) { return w.size() >= 3; }));
  EXPECT_EQ(token->refreshes(), 1);
  for (auto w : clock->waits()) EXPECT_EQ(w, 10s);
  EXPECT_EQ(server->count("GET", "/v1/live"), 2u);  // the first, and once after the refresh
  server->script("GET", "/v1/live", {});
  token->put(net::Headers{{"authorization", "Bearer " + server->token_for("u2")}});
  ASSERT_TRUE(server->wait_doorbells(1));
  EXPECT_EQ(token->refreshes(), 1);
}

TEST_F(Doorbell, RefusalsBackOffUpToAMinuteAndRetryAfterWins) {
  server->script("GET", "/v1/live", {Knob::json(503, "{}").retry_after("120"), Knob::json(503, "{}")});
  start();
  ASSERT_TRUE(clock->until([](const auto& w) { return w.size() >= 12; }));
  auto waits = clock->waits();
  EXPECT_EQ(waits[0], 120s);
  // The next starts from the Retry-After capped at 30 s.
  EXPECT_GE(waits[1], 30s);
  EXPECT_LE(waits[1], 60s);
  for (std::size_t i = 2; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], std::min(waits[i - 1], milliseconds(30s))) << i;
    EXPECT_LE(waits[i], 2 * std::min(waits[i - 1], milliseconds(30s))) << i;
  }
}

TEST_F(Doorbell, AnOldAppWaitsTenMinutesWhateverTheRetryAfter) {
  server->script("GET", "/v1/live", {Knob::json(426, R"({"error":"update_required"})").retry_after("120")});
  start();
  ASSERT_TRUE(clock->waits_at_least(3));
  for (auto w : clock->waits()) EXPECT_EQ(w, 600s);
  EXPECT_EQ(token->refreshes(), 0);
  server->script("GET", "/v1/live", {});
  ASSERT_TRUE(server->wait_doorbells(1));
}

TEST_F(Doorbell, APokePingsAndWithoutAPongTheSocketIsReplaced) {
  state->times.locked()->after_poke = 200ms;
  quorvella_test::LogCapture logs;
  start();
  ASSERT_TRUE(server->wait_doorbells(1));
  // A poke kept from before the socket (the counter hasn't moved) sends nothing.
  state->poked.notify();
  server->ring_people("sync");
  ASSERT_TRUE(news->heard("people sync"));
  EXPECT_EQ(server->pings(), 0u);
  server->withhold_pongs(true);
  handle.poke();
  ASSERT_TRUE(server->wait_doorbells(2));
  EXPECT_GE(server->pings(), 1u);
  EXPECT_EQ(logs.count("doorbell: no pong; a new socket"), 1);
}

// Rings that keep coming, each taking the engine a while, never leave the socket without a
// message waiting; the pings and the pong deadline must still get their turn.
TEST_F(Doorbell, AServerThatNeverStopsRingingStillMissesItsPong) {
  {
    auto times = state->times.locked();
    times->ping = 100ms;
    times->pong = 100ms;
  }
  news->slow = 5ms;
  quorvella_test::LogCapture logs;
  start();
  ASSERT_TRUE(server->wait_doorbells(1));
  server->withhold_pongs(true);
  constexpr std::size_t rings = 2000;  // ten seconds of questions at least
  for (std::size_t i = 1; i <= rings; ++i) server->ring_head("film-1", static_cast<std::int64_t>(i));
  ASSERT_TRUE(server->wait_doorbells(2, 30s));
  EXPECT_LT(news->asked().size(), rings / 2) << "the pong deadline waited for the rings";
  EXPECT_GE(server->pings(), 1u);
  EXPECT_GE(logs.count("doorbell: no pong; a new socket"), 1);
}

TEST_F(Doorbell, ANewTokenIsFollowedAtTheNextPing) {
  state->times.locked()->ping = 100ms;
  start();
  ASSERT_TRUE(server->wait_doorbells(1));
  const std::string next = "Bearer " + server->token_for("u2");
  token->put(net::Headers{{"authorization", next}});
  ASSERT_TRUE(server->wait_doorbells(2));
  EXPECT_EQ(server->requests().back().header("authorization"), next);
}

TEST(DoorbellWatch, AWallJumpOrANewNetworkIsOneWake) {
  quorvella_core::runtime::Runtime rt{1};
  auto clock = std::make_shared<TestClock>();
  auto state = std::make_shared<live::Live>();
  boost::asio::co_spawn(rt.executor(), live::watch(state, clock), boost::asio::detached);
  ASSERT_TRUE(clock->waits_at_least(3));
  EXPECT_EQ(state->wakes.load(), 0u);
  // The watcher may be anywhere in its turn when the change lands: two turns after the count
  // taken before it, the change has been looked at.
  auto change = [&](auto&& make) {
    auto seen = clock->waits().size();
    make();
    return clock->waits_at_least(seen + 3);
  };
  // The lid closed for a minute: the wall clock went on, the monotonic one didn't.
  ASSERT_TRUE(change([&] { clock->advance(0s, 60s); }));
  EXPECT_EQ(state->wakes.load(), 1u);
  EXPECT_TRUE(state->woke.try_take());
  // A wall clock set back is no wake.
  ASSERT_TRUE(change([&] { clock->advance(0s, -std::chrono::hours(1)); }));
  EXPECT_EQ(state->wakes.load(), 1u);
  ASSERT_TRUE(change([&] { clock->set_network(8); }));
  EXPECT_EQ(state->wakes.load(), 2u);
  state.reset();  // the watcher ends with the state
}

}  // namespace
