// The sync loop in virtual time: one thread runs everything until nothing is ready, then the
// clock jumps to the earliest sleep. The passes are scripted and record when they ran.
#include "core/sync/worker/loop.hpp"

#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace worker = quorvella_core::sync::worker;
namespace live = quorvella_core::sync::live;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using worker::Stop;
using worker::SyncState;

// Time stands still here until run_until moves it, so waits of minutes cost the tests no real
// time. The loop, the scripted passes and the tasks made by LoopFixture::at share one instance,
// which makes their times comparable. There is no locking: everything has to run on the thread
// that calls run_until.
class VirtualClock final : public worker::LoopClock {
 public:
  time_point now() override { return now_; }
  asio::awaitable<void> sleep(milliseconds d) override {
    // The timer never expires by itself; it only parks the coroutine until something cancels it.
    // The wait then ends with an error, which as_tuple hands back as a value instead of throwing.
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The counter orders sleeps due at the same moment by when they began, and keeps two of them
    // from sharing a key.
    const Key key{now_ + d, next_++};
    sleeping_[key] = &t;
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    // Does nothing after a wake from run_until, which has already dropped the entry. If the wait
    // ends in another way, this removes the pointer before the timer goes away with the
    // coroutine's frame.
    sleeping_.erase(key);
  }
  // Runs what is ready, then wakes the earliest sleep, until `limit`.
  void run_until(asio::io_context& ctx, milliseconds limit) {
    // The limit counts from the clock's start, not from now: run(10ms) followed by run(3s) ends at
    // 3 s.
    const time_point end = start_ + limit;
    for (;;) {
      // poll stops a context that has run out of work, and a stopped one runs nothing more until
      // it is restarted.
      ctx.restart();
      ctx.poll();
      // A sleep due exactly at the limit still runs. With a limit of 29,999 ms, a timer due at
      // 30,000 ms stays asleep.
      if (sleeping_.empty() || sleeping_.begin()->first.first > end) break;
      auto first = sleeping_.begin();
      // The time moves before the wake, so the resumed coroutine reads its own due time. The
      // cancel only queues the resumption; the next poll runs it.
      now_ = first->first.first;
      first->second->cancel();
      sleeping_.erase(first);
    }
    now_ = std::max(now_, end);
    ctx.restart();
    ctx.poll();
  }
  milliseconds at() const { return std::chrono::duration_cast<milliseconds>(now_ - start_); }

 private:
  using Key = std::pair<time_point, std::uint64_t>;
  time_point start_{std::chrono::hours(10)};
  time_point now_ = start_;
  std::uint64_t next_ = 0;
  std::map<Key, asio::steady_timer*> sleeping_;
};

struct PassAt {
  milliseconds at;
  bool full;
};

class ScriptSteps final : public worker::Steps {
 public:
  explicit ScriptSteps(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}
  asio::awaitable<quorvella_core::Result<void>> expire() override {
    expiries.push_back(clock_->at());
    co_return quorvella_core::success();
  }
  // Notes its start, then answers with the next scripted result; once those run out, a pass
  // succeeds. No virtual time goes by inside it.
  asio::awaitable<std::optional<Stop>> pass(bool full) override {
    passes.push_back({clock_->at(), full});
    // The hook is emptied before it is called, so it runs once and may set a new one for a later
    // pass.
    if (during) std::exchange(during, {})();
    if (results.empty()) co_return std::nullopt;
    std::optional<Stop> r = results.front();
    results.pop_front();
    co_return r;
  }
  bool doorbell_up() override { return up; }

  std::vector<milliseconds> expiries;
  std::vector<PassAt> passes;
  std::deque<std::optional<Stop>> results;
  bool up = false;
  std::function<void()> during;  // once, inside the next pass

 private:
  std::shared_ptr<VirtualClock> clock_;
};

struct LoopFixture {
  // co_spawn only queues the loop, which starts in the first `run`. Until then a test can still
  // set results, `up` and pick_top, or ring a bell. The draw captures `this`, so the fixture must
  // stay where it was built.
  LoopFixture() {
    asio::co_spawn(ctx, worker::sync_loop(steps, counted, poke, clock, [this](std::uint64_t most) {
      draws.push_back(most);
      return pick_top ? most : 0;
    }), asio::detached);
  }
  // `f` runs in virtual time after `d`.
  void at(milliseconds d, std::function<void()> f) {
    // Everything comes in as a parameter because a coroutine copies those into its frame. Captures
    // would stay in the lambda object, which is gone before the task first runs.
    auto task = [](std::shared_ptr<VirtualClock> c, milliseconds d, std::function<void()> f) -> asio::awaitable<void> {
      co_await c->sleep(d);
      f();
    };
    asio::co_spawn(ctx, task(clock, d, std::move(f)), asio::detached);
  }
  void run(milliseconds limit) { clock->run_until(ctx, limit); }
  std::string passes() const {
    std::string out;
    for (const PassAt& p : steps->passes) out += fmt::format("{}{}{} ", p.at.count(), "ms", p.full ? " full" : "");
    return out;
  }

  asio::io_context ctx;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  // Built from `clock`, so it has to be declared after it.
  std::shared_ptr<ScriptSteps> steps = std::make_shared<ScriptSteps>(clock);
  live::Bell counted;
  live::Bell poke;
  std::vector<std::uint64_t> draws;
  bool pick_top = true;
};

Stop offline() { return Stop{Stop::Kind::offline, "no route"}; }
Stop retry(std::optional<std::uint32_t> s) { return Stop{Stop::Kind::retry, {}, 503, s}; }

TEST(SyncLoop, WakeUpsAndTheirPasses) {
  struct Case {
    const char* name;
    bool up;
    std::function<void(LoopFixture&)> script;
    milliseconds until;
    std::string passes;
  };
  const std::vector<Case> cases = {
      // Nothing passes until a wake-up; the first one needs no gap.
      {"quiet start", false, [](LoopFixture&) {}, 29'999ms, ""},
      {"poke at once", false, [](LoopFixture& f) { f.poke.notify(); }, 10ms, "0ms full "},
      {"doorbell down: every timer", false, [](LoopFixture&) {}, 95s, "30000ms full 60000ms full 90000ms full "},
      {"doorbell up: the tenth timer", true, [](LoopFixture&) {}, 620s, "300000ms full 600000ms full "},
      // A change, 250 ms without another, a light pass.
      {"one change", false, [](LoopFixture& f) { f.at(40ms, [&f] { f.counted.notify(); }); }, 2s, "290ms "},
      {"a poke in the debounce", false,
       [](LoopFixture& f) {
         f.at(0ms, [&f] { f.counted.notify(); });
         f.at(100ms, [&f] { f.poke.notify(); });
       },
       2s, "100ms full "},
      // Changes every 100 ms for 5 s: about 2 s after the first, then at least 1 s apart.
      {"a burst", false,
       [](LoopFixture& f) {
         // The first change, at 100 ms, sets the limit of 2100. The change due at 2100 began its
         // sleep earlier than the loop's own, so it wakes first and belongs to that pass. The
         // next, at 2200, gives 4200. The last comes at 5000, and 250 ms of quiet give 5250,
         // already more than 1 s after 4200.
         for (int i = 1; i <= 50; ++i) f.at(milliseconds(100 * i), [&f] { f.counted.notify(); });
       },
       8s, "2100ms 4200ms 5250ms "},
      // Stored while the pass ran: the next pass waits out the second.
      {"a change during a pass", false,
       [](LoopFixture& f) {
         f.poke.notify();
         // Rung at 0 ms, the change would be due at 250 ms, but the gap of 1 s after the pass at 0
         // ms moves it to 1000.
         f.steps->during = [&f] { f.counted.notify(); };
       },
       3s, "0ms full 1000ms "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.pick_top = false;
    f.steps->up = c.up;
    c.script(f);
    f.run(c.until);
    EXPECT_EQ(f.passes(), c.passes);
    // Checked first because front() on an empty vector is undefined. The expiry is expected at 0
    // ms even in the cases where no pass runs.
    ASSERT_FALSE(f.steps->expiries.empty());
    EXPECT_EQ(f.steps->expiries.front(), 0ms);
  }
}

TEST(SyncLoop, ReadyWakeUpsArePickedAtRandom) {
  for (bool top : {false, true}) {
    LoopFixture f;
    f.pick_top = top;
    f.counted.notify();
    f.poke.notify();
    f.run(10ms);
    // Counted first: debounced, and the poke still waiting ends it at once as a full pass.
    // Poke first: a full pass, then the kept change 250 ms of quiet and a second later.
    EXPECT_EQ(f.passes(), top ? "0ms full " : "0ms full ") << top;
    ASSERT_FALSE(f.draws.empty());
    // Two ready wake-ups ask for a draw from 0 to 1: 0 takes the change first, 1 the poke.
    EXPECT_EQ(f.draws.front(), 1u);
    f.run(3s);
    EXPECT_EQ(f.passes(), top ? "0ms full 1000ms " : "0ms full ") << top;
  }
}

TEST(SyncLoop, WaitsAfterFailures) {
  struct Case {
    const char* name;
    std::vector<std::optional<Stop>> results;
    std::function<void(LoopFixture&)> script;
    milliseconds until;
    std::string passes;
  };
  // pick_top stays true here, so each random wait is the longest possible. Offline three times
  // waits 1, 2 and 4 s, which puts the passes at 0, 1000, 3000 and 7000 ms.
  const std::vector<Case> cases = {
      // The back-off at its widest draw: 1 s, then twice the wait each time; a success resets.
      {"offline thrice", {offline(), offline(), offline(), std::nullopt}, {}, 20s,
       "0ms full 1000ms full 3000ms full 7000ms full "},
      {"update", {Stop{Stop::Kind::update, {}}, Stop{Stop::Kind::update, {}}}, {}, 65s, "0ms full 30000ms full 60000ms full "},
      {"sign in", {Stop{Stop::Kind::sign_in, {}}}, {}, 31s, "0ms full 30000ms full "},
      {"retry asks for longer", {retry(120)}, {}, 125s, "0ms full 120000ms full "},
      {"retry asks for less", {retry(0)}, {}, 1500ms, "0ms full 1000ms full "},
      {"local", {Stop{Stop::Kind::local, "disk full"}}, {}, 1500ms, "0ms full 1000ms full "},
      // A poke in the sleep is kept for after it: the pass after the sleep, then one more.
      {"a poke in the back-off", {offline()}, [](LoopFixture& f) { f.at(200ms, [&f] { f.poke.notify(); }); }, 5s,
       "0ms full 1000ms full 2000ms full "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.steps->results.assign(c.results.begin(), c.results.end());
    f.poke.notify();
    // Most cases leave the script empty, and calling an empty std::function throws.
    if (c.script) c.script(f);
    f.run(c.until);
    EXPECT_EQ(f.passes(), c.passes);
  }
}

TEST(SyncLoop, BackOffAndStateTables) {
  const worker::Draw low = [](std::uint64_t) { return 0; };
  const worker::Draw high = [](std::uint64_t most) { return most; };
  struct Wait {
    const char* name;
    milliseconds prev;
    std::optional<Stop> result;
    milliseconds lowest, highest;
  };
  // The random waits run from a base to twice that base, the base being the previous wait kept
  // between 500 ms and 30 s: 700 ms gives 700 to 1400, 45 s gives 30 to 60 s. A retry takes the
  // longer of this and the server's delay, so 1 s after a 2 s wait changes nothing.
  const std::vector<Wait> waits = {
      {"success", 4s, std::nullopt, 0ms, 0ms},
      {"first offline", 0ms, offline(), 500ms, 1000ms},
      {"offline again", 700ms, offline(), 700ms, 1400ms},
      {"offline capped", 45s, offline(), 30s, 60s},
      {"local", 0ms, Stop{Stop::Kind::local, "x"}, 500ms, 1000ms},
      {"update", 45s, Stop{Stop::Kind::update, {}}, 30s, 30s},
      {"sign in", 0ms, Stop{Stop::Kind::sign_in, {}}, 30s, 30s},
      {"retry 120 s", 0ms, retry(120), 120s, 120s},
      {"retry 1 s", 2s, retry(1), 2s, 4s},
      {"retry without a delay", 0ms, retry(std::nullopt), 500ms, 1000ms},
  };
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(worker::next_wait(w.prev, w.result, low), w.lowest);
    EXPECT_EQ(worker::next_wait(w.prev, w.result, high), w.highest);
  }
  // The draw is asked for 0 to base inclusive.
  std::uint64_t asked = 0;
  worker::backoff(900ms, [&](std::uint64_t most) { return asked = most; });
  EXPECT_EQ(asked, 900u);
  for (int i = 0; i < 200; ++i) {
    const milliseconds w = worker::backoff(0ms, worker::system_draw());
    ASSERT_GE(w, 500ms);
    ASSERT_LE(w, 1000ms);
  }

  struct End {
    std::optional<Stop> result;
    SyncState current;
    std::optional<SyncState> state;
  };
  // An empty state means the pass's end leaves the current one alone. Offline doesn't replace
  // Update, while Update does replace Offline.
  const std::vector<End> ends = {
      {offline(), SyncState::Saved, SyncState::Offline},
      {offline(), SyncState::Update, SyncState::Update},
      {Stop{Stop::Kind::update, {}}, SyncState::Offline, SyncState::Update},
      {Stop{Stop::Kind::sign_in, {}}, SyncState::Saving, SyncState::SignIn},
      {std::nullopt, SyncState::Offline, std::nullopt},
      {retry(5), SyncState::Update, std::nullopt},
      {Stop{Stop::Kind::local, "x"}, SyncState::SignIn, std::nullopt},
  };
  for (const End& e : ends) EXPECT_EQ(worker::state_after(e.result, e.current), e.state);
}

TEST(SyncLoop, LogsEachEnd) {
  quorvella_test::LogCapture logs;
  LoopFixture f;
  // With the longest draws the four ends fall at 0, 1, 4 and 10 s, and the update's 30 s wait also
  // fits in the 60 s run. A count of 1 shows that an end is logged once, not again during its
  // wait.
  f.steps->results = {offline(), retry(3), Stop{Stop::Kind::local, "disk full"}, Stop{Stop::Kind::update, {}}};
  f.poke.notify();
  f.run(60s);
  EXPECT_EQ(logs.count("sync: waiting (Offline(\"no route\"))"), 1);
  EXPECT_EQ(logs.count("sync: the server asked us to wait status=503"), 1);
  EXPECT_EQ(logs.count("sync: disk full"), 1);
}

}  // namespace
