/*
 * Runs the routing calls on a two-thread runtime, with a scripted requester in place of the
 * service and a clock that moves only by hand. Tests queue answers, start a call and compare the
 * answer's text and the recorded requests. Tables and pending choices are looked up by the
 * context's folder, and a fresh temporary folder per test keeps them apart. The clock is shared by
 * all tests and is never set back. Background refreshes have no result to wait for, so settle must
 * come before a test reads what they did.
 */
#include "core/routing/routing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace json = quorvella_base::json;
namespace routing = quorvella_core::routing;
using routing::Resp;
using routing::RespOrStop;
using routing::Stop;
using namespace std::chrono_literals;

// The sync engine's request, scripted: answers in order, an optional delay, a record of calls.
class Script : public routing::Requester {
 public:
  // The body is kept as JSON text, and as an empty string when the request had none.
  struct Call {
    std::string method, path, body;
  };

  void add(RespOrStop a) {
    std::lock_guard g(m_);
    answers_.push_back(std::move(a));
  }
  // Returns a copy made under the lock, so a test can look through it while the runtime's threads
  // go on recording.
  std::vector<Call> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  // Neither this nor the hook below is protected by the lock, so set both while no request is in
  // flight.
  std::chrono::milliseconds delay{0};
  std::function<void()> during;  // runs while a request is in flight
  std::atomic<int> most_at_once{0};
  // Counts requests without a scripted answer too, so settle can't hang on a call that nobody
  // expected.
  std::atomic<std::size_t> finished{0};

  asio::awaitable<RespOrStop> request(std::string method, std::string path,
                                      std::optional<boost::json::value> body) override {
    {
      // The lock is limited to this block because the coroutine may suspend below and go on in
      // another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard g(m_);
      calls_.push_back({method, path, body ? json::write(*body) : ""});
    }
    int now = ++in_flight_;
    most_at_once = std::max(most_at_once.load(), now);
    if (delay > 0ms) {
      // Waiting on a timer suspends the coroutine without blocking the thread, so other requests
      // could overlap with this one and show in most_at_once.
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Called without the lock, so the hook may itself use add or calls.
    if (during) during();
    --in_flight_;
    std::lock_guard g(m_);
    if (answers_.empty()) {
      ++finished;
      co_return Stop{Stop::Kind::offline, "nothing scripted"};
    }
    RespOrStop a = std::move(answers_.front());
    answers_.pop_front();
    ++finished;
    co_return a;
  }

 private:
  std::mutex m_;
  std::deque<RespOrStop> answers_;
  std::vector<Call> calls_;
  std::atomic<int> in_flight_{0};
};

// It has to be global because the clock set in SetUp is a lambda without captures. It isn't reset
// between tests, so they may depend only on the time they add themselves.
std::atomic<std::int64_t> fake_ms{1'000'000};
void advance(std::chrono::milliseconds d) { fake_ms += d.count(); }

boost::json::value doc(std::string_view text) { return json::parse_strict(text).value(); }

Resp ok(std::string_view text) { return Resp{200, doc(text)}; }

constexpr std::string_view table_a = R"({"table":{"routes":[],"policy":{"providers":{"fal":true}}},"settings":{"shown":1}})";
constexpr std::string_view table_b = R"({"table":{"routes":[],"policy":{"choice":"fal"}},"settings":{"shown":2}})";

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    routing::set_clock([] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(fake_ms.load())); });
    core.folder = dir.path();
    core.runtime = &rt;
    core.engine = script;
  }

  using Answered = quorvella_core::Result<std::optional<boost::json::object>>;
  // Folds the three outcomes into one string: the error's sentence, "nothing" for an empty
  // success, or the JSON. One comparison then covers them all. An error without a text must not
  // get here.
  static std::string answer(const Answered& r) {
    if (!r) return *r.error().text();
    return r.value() ? json::write(*r.value()) : "nothing";
  }
  static std::string answer(const std::optional<boost::json::object>& o) { return o ? json::write(*o) : "nothing"; }
  static asio::awaitable<std::string> answered(asio::awaitable<Answered> a) { co_return answer(co_await std::move(a)); }
  std::string run(asio::awaitable<Answered> a) {
    // Blocks the test's thread until a runtime thread has finished the coroutine. Calling it from
    // a runtime thread would tie up one of the two threads the work needs.
    return asio::co_spawn(rt.executor(), answered(std::move(a)), asio::use_future).get();
  }
  void run(asio::awaitable<void> a) { asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get(); }

  // Waits until the script has answered `n` calls and the refresh that made them has ended.
  void settle(std::size_t n) {
    // The number is the total since the script was made, not the calls still to come. This waits
    // about 5 seconds at most; the extra 100 ms give the refresh time to use the answer, since
    // finished is raised before the answer is handed over.
    for (int i = 0; i < 1000 && script->finished < n; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
  }

  // Members are destroyed in reverse order, so the context goes before the runtime it points to,
  // and the temporary folder goes last.
  quorvella_test::TempDir dir;
  quorvella_core::runtime::Runtime rt{2};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  routing::Context core;
};

TEST(RoutingRead, DocumentsThatGiveATableAndThoseThatDont) {
  auto t = routing::read(doc(R"({"table": {"routes": [], "policy": {}}})"));
  ASSERT_TRUE(t);
  // An empty policy is enough for a table and means the choice "best".
  EXPECT_EQ(t->policy.choice.spelling(), "best");
  for (std::string_view text : {R"({"routes": [], "policy": {}})", R"({"table": null})", R"([1])",
                                R"({"table": {"routes": [{"model":"m","provider":"magnific","verified":null}], "policy": {}}})"}) {
    EXPECT_FALSE(routing::read(doc(text))) << text;
  }
  // A key given twice counts once, with its last value, once the body is parsed.
  auto repeated = routing::read(boost::json::parse(R"({"table": 1, "table": {"routes": [], "policy": {}}})"));
  EXPECT_TRUE(repeated);
}

TEST_F(Routing, TakeKeepsTheLastTableThatReadAndAnnouncesOnlyChanges) {
  quorvella_test::LogCapture log;
  auto rx = core.hub.subscribe();
  routing::take(core.folder, core.hub, doc(table_a));
  routing::take(core.folder, core.hub, doc(table_a));
  int events = 0;
  while (rx.try_recv()) ++events;
  EXPECT_EQ(events, 1);
  // This table has no policy, so it doesn't read. Its settings are dropped along with it: the
  // shown ones remain those of the first document.
  routing::take(core.folder, core.hub, doc(R"({"table":{"routes":[]},"settings":{"x":1}})"));
  EXPECT_EQ(log.count("the routing table doesn't read; quoting from the last one"), 1);
  EXPECT_EQ(json::write(*routing::shown_settings(core.folder)), R"({"shown":1})");
  // Here the table reads but the settings aren't an object, so none are shown any more. That is a
  // change and makes the second event; the refused document before it made none.
  routing::take(core.folder, core.hub, doc(R"({"table":{"routes":[],"policy":{}},"settings":[1]})"));
  EXPECT_FALSE(routing::shown_settings(core.folder));
  while (rx.try_recv()) ++events;
  EXPECT_EQ(events, 2);
}

TEST_F(Routing, AStaleTableIsFetchedOnceInTheBackground) {
  core.engine.reset();
  routing::table(core);  // signed out: nothing is sent
  core.engine = script;
  EXPECT_TRUE(script->calls().empty());

  script->delay = 100ms;
  script->add(ok(table_a));
  // The first reader doesn't wait for the fetch but gets the empty table at once. The 100 ms delay
  // keeps that fetch in flight while the next two readers arrive, and they must not start another.
  EXPECT_TRUE(routing::table(core)->routes.empty());
  routing::table(core);
  routing::table(core);
  settle(1);
  EXPECT_EQ(script->calls().size(), 1u);
  EXPECT_EQ(script->most_at_once.load(), 1);
  EXPECT_TRUE(routing::table(core)->policy.providers.count(quorvella_gen::provider::ProviderId::fal));

  // A table is fresh for 60,000 ms. At 59,999 nothing is sent, and settle(1) only adds its pause
  // because one call has already finished. One more millisecond makes the table stale.
  advance(59'999ms);
  routing::table(core);
  settle(1);
  EXPECT_EQ(script->calls().size(), 1u);
  advance(1ms);
  script->add(Resp{500, nullptr});
  quorvella_test::LogCapture log;
  routing::table(core);
  settle(2);
  ASSERT_EQ(script->calls().size(), 2u);
  EXPECT_EQ(script->calls()[1].method + " " + script->calls()[1].path, "GET /v1/routing");
  // The failed refresh cleared its flag and left the table stale: the next reader tries again.
  script->add(ok(table_b));
  routing::table(core);
  settle(3);
  EXPECT_EQ(script->calls().size(), 3u);
  EXPECT_EQ(routing::table(core)->policy.choice.spelling(), "fal");
}

TEST_F(Routing, AChoiceTheServiceCouldntHearIsSentFirstByTheNextFetch) {
  routing::take(core.folder, core.hub, doc(table_a));
  script->add(Stop{Stop::Kind::offline, "no network"});
  EXPECT_EQ((run(routing::set_choice(core, "magnific"))), R"({"shown":1,"mine":"magnific"})");

  // One answer is enough: the reply to the sent choice already carries a table, so no separate GET
  // follows and the total stays at two calls.
  script->add(ok(table_b));
  run(routing::fetch(script, core.folder, core.hub));
  auto calls = script->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method + " " + calls[1].path + " " + calls[1].body, R"(POST /v1/routing/mine {"choice":"magnific"})");
  EXPECT_EQ(answer(routing::shown_settings(core.folder)), R"({"shown":2})");

  // A newer choice made while the old one is in flight stays pending.
  script->add(Resp{503, nullptr});
  run(routing::set_choice(core, "fal"));
  // While "fal" is being sent, the user's choice becomes "best". The 404 that comes back is about
  // "fal", so it must not clear the newer choice. The GET after it fails as well, which leaves the
  // old settings in view.
  script->during = [&] { routing::known(core.folder, [](auto& c) { c = routing::Choice::from_str("best").value(); }); };
  script->add(Resp{404, nullptr});
  script->add(Resp{500, nullptr});
  run(routing::fetch(script, core.folder, core.hub));
  script->during = nullptr;
  EXPECT_EQ(script->calls().back().path, "/v1/routing");
  EXPECT_EQ(answer(routing::shown_settings(core.folder)), R"({"shown":2,"mine":"best"})");
}

TEST_F(Routing, ChoiceSentences) {
  struct Case {
    RespOrStop answer;
    std::string want;
  };
  // With these answers the service has decided, or the reply makes no sense, so the choice is
  // dropped and not sent again.
  const std::vector<Case> cases = {
      {Resp{409, nullptr}, "That company isn't on for the studio"},
      {Resp{403, nullptr}, "The studio chooses who makes pictures"},
      {Resp{418, nullptr}, "Couldn't change it. Try again."},
  };
  auto pending = [&] {
    std::optional<routing::Choice> p;
    routing::known(core.folder, [&](auto& c) { p = c; });
    return p;
  };
  for (const auto& c : cases) {
    script->add(c.answer);
    EXPECT_EQ((run(routing::set_choice(core, "fal"))), c.want);
    EXPECT_FALSE(pending()) << c.want;
  }
  // Whatever kept the service from deciding, the choice is shown as mine and sent again later.
  routing::take(core.folder, core.hub, doc(table_b));
  const std::vector<RespOrStop> kept = {Stop{Stop::Kind::sign_in, ""}, Stop{Stop::Kind::update, ""},
                                        Stop{Stop::Kind::offline, "down"}, Resp{401, nullptr}, Resp{503, nullptr}};
  for (const auto& answer : kept) {
    // Cleared before each round, so that the pending choice found afterwards can only come from
    // this round's call.
    routing::known(core.folder, [](auto& c) { c.reset(); });
    script->add(answer);
    EXPECT_EQ((run(routing::set_choice(core, "fal"))), R"({"shown":2,"mine":"fal"})");
    EXPECT_EQ(pending(), routing::Choice::from_str("fal").value());
  }
  routing::known(core.folder, [](auto& c) { c.reset(); });
  EXPECT_EQ((run(routing::set_choice(core, "Fal"))), "That isn't a choice here");
  // The spelling is checked before the sign-in, so a wrong one gets the same sentence signed out.
  // A valid choice made while signed out is neither an error nor sent.
  core.engine.reset();
  EXPECT_EQ((run(routing::set_choice(core, "Fal"))), "That isn't a choice here");
  EXPECT_EQ((run(routing::set_choice(core, "fal"))), "nothing");
  // Three refused and five kept choices make eight calls, so none of the last three attempts
  // reached the script.
  EXPECT_EQ(script->calls().size(), cases.size() + kept.size());
}

TEST_F(Routing, StudioSentences) {
  struct Case {
    RespOrStop answer;
    std::string want;
  };
  // The error word comes before the status for only_maker, which keeps its sentence even with a
  // 503, while not_on with a 503 counts as offline. A label that isn't a string, such as 7, is
  // replaced by "that company".
  const std::vector<Case> cases = {
      {Resp{409, doc(R"({"error":"only_maker","label":"fal"})")}, "Some models are made only by fal, so it stays on"},
      {Resp{409, doc(R"({"error":"only_maker"})")}, "Some models are made only by that company, so it stays on"},
      {Resp{503, doc(R"({"error":"only_maker","label":7})")}, "Some models are made only by that company, so it stays on"},
      {Resp{503, doc(R"({"error":"not_on"})")}, "Offline. Change it when you're back online."},
      {Resp{400, doc(R"({"error":"not_on"})")}, "Turn that company on first"},
      {Resp{400, doc(R"({"error":"not_ready"})")}, "That company isn't set up yet"},
      {Resp{403, doc(R"({"error":"not_owner"})")}, "Only the studio's owners can change this"},
      {Resp{400, doc(R"({"error":"pick_another"})")}, "Choose the other company to switch this one off"},
      {Resp{400, doc(R"({"error":"last_provider"})")}, "Keep at least one company on"},
      {Resp{400, doc(R"({"error":"what"})")}, "Couldn't change it. Try again."},
      {Stop{Stop::Kind::offline, "down"}, "Offline. Change it when you're back online."},
      {Stop{Stop::Kind::sign_in, ""}, "Offline. Change it when you're back online."},
      {Stop{Stop::Kind::update, ""}, "Offline. Change it when you're back online."},
      {Resp{401, nullptr}, "Offline. Change it when you're back online."},
      {ok(table_a), R"({"shown":1})"},
  };
  for (const auto& c : cases) {
    script->add(c.answer);
    EXPECT_EQ((run(routing::set_studio(core, doc(R"({"magnific":true})")))), c.want);
  }
  EXPECT_EQ(script->calls().front().body, R"({"magnific":true})");
}

quorvella_gen::models::GenSettings press(std::string prompt) {
  quorvella_gen::models::GenSettings s;
  s.prompt = std::move(prompt);
  s.model_id = "nano-banana-2";
  s.aspect = "1:1";
  s.count = 1;
  return s;
}

TEST_F(Routing, TheShownQuoteMemo) {
  // The memo takes no context, so it's shared by the whole process. The temporary path in the
  // prompt keeps this key apart from those of other tests.
  auto a = press("memo a " + dir.path().string());
  EXPECT_EQ(routing::key(a).size(), 64u);
  EXPECT_FALSE(routing::shown(a));
  routing::remember(a, 0.5);
  routing::remember(a, 0.25);
  EXPECT_EQ(routing::shown(a), routing::Quote(0.25));
  // A remembered quote is gone after 1,800,000 ms, which is 30 minutes.
  advance(1'800'000ms);
  EXPECT_FALSE(routing::shown(a));

  routing::remember(a, std::nullopt);
  // Two levels: the outer value says that something was remembered, the inner one that it was "no
  // quote". Testing only the outer one would take that for a price.
  auto remembered_none = routing::shown(a);
  ASSERT_TRUE(remembered_none);
  EXPECT_FALSE(*remembered_none);

  // With the entry for a, these make 65. The oldest is pushed out while "memo 0", the next oldest,
  // is still there, so the memo holds 64.
  for (int i = 0; i < 64; ++i) routing::remember(press("memo " + std::to_string(i) + dir.path().string()), 1.0);
  EXPECT_FALSE(routing::shown(a));
  EXPECT_TRUE(routing::shown(press("memo 0" + dir.path().string())));
}

TEST_F(Routing, QuotesFollowTheTable) {
  auto row = quorvella_gen::capabilities::model("nano-banana-2").value();
  auto s = press("a lighthouse");
  core.engine.reset();
  EXPECT_EQ(routing::quote(core, row, s), routing::Quote(0.08));
  routing::take(core.folder, core.hub, doc(R"({"table":{"routes":[],"policy":{"providers":{"fal":false}}}})"));
  // Nothing can make it: the catalogue's own estimate.
  EXPECT_EQ(routing::quote(core, row, s), routing::Quote(0.08));
  quorvella_test::TempDir other;
  // The copy is signed out like core, so reading its table sends nothing. cached_quote takes no
  // context, and with no table taken for the new folder it gives the same 0.08.
  routing::Context elsewhere = core;
  elsewhere.folder = other.path();
  routing::table(elsewhere);
  EXPECT_EQ(routing::cached_quote(row, s), routing::Quote(0.08));
}

}  // namespace
