// The engine's task on a clock of the test's: when rounds and rechecks run, which events wake
// it, how it backs off after a stop; and the recheck of missed files against the local server.

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/task.hpp"
#include "core/blobs/store/store.hpp"
#include "core/blobs/wants.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/blobs/engine_fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/migrate_to.hpp"

namespace {

namespace blobs = quorvella_core::blobs;
namespace events = quorvella_core::hub::events;
using quorvella_server::Knob;
using quorvella_test::exec;
using namespace std::chrono_literals;
using Instant = blobs::Ticks::Instant;

// Time moves only when the test says; a wait ends at its deadline or when its park is resumed.
class TestTicks final : public blobs::Ticks {
 public:
  Instant now() override {
    std::lock_guard g(mutex_);
    return now_;
  }
  boost::asio::awaitable<void> wait(std::shared_ptr<quorvella_core::runtime::Park> park, Instant deadline) override {
    {
      std::lock_guard g(mutex_);
      if (deadline <= now_) co_return;
      waits_.push_back({park, deadline});
    }
    co_await quorvella_core::runtime::Park::wait(park, quorvella_core::runtime::no_deadline);
    std::shared_ptr<quorvella_core::runtime::Park> gate;
    {
      std::lock_guard g(mutex_);
      gate = gate_;
      if (gate) ++at_gate_;
    }
    if (gate) co_await quorvella_core::runtime::Park::wait(gate, quorvella_core::runtime::no_deadline);
  }
  // A wait that ends while held goes on only once let go, so several things can be made ready
  // before the task looks at any of them.
  void hold() {
    std::lock_guard g(mutex_);
    gate_ = std::make_shared<quorvella_core::runtime::Park>();
    at_gate_ = 0;
  }
  // Whether a wait ended and stands held (up to 5 s of real time).
  bool held() {
    for (int i = 0; i < 2500; ++i) {
      {
        std::lock_guard g(mutex_);
        if (at_gate_ > 0) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  void let_go() {
    std::shared_ptr<quorvella_core::runtime::Park> gate;
    {
      std::lock_guard g(mutex_);
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) gate->resume();
  }
  // The earliest deadline the task waits for, once it waits (none after 5 s of real time).
  std::optional<Instant> waiting() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard g(mutex_);
        std::erase_if(waits_, [](const auto& w) { return w.first->resumed(); });
        if (!waits_.empty()) {
          Instant first = Instant::max();
          for (const auto& w : waits_) first = std::min(first, w.second);
          return first;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // Moves to `to`, ending every wait due by then, one deadline at a time; when one ended, gives
  // the task a moment to act on it.
  void run_until(Instant to) {
    bool woke = false;
    for (;;) {
      auto next = waiting();
      if (!next || *next > to) break;
      woke = set(*next) || woke;
    }
    if (set(to) || woke) std::this_thread::sleep_for(20ms);
  }
  // Whether a wait ended.
  bool set(Instant t) {
    std::vector<std::shared_ptr<quorvella_core::runtime::Park>> due;
    {
      std::lock_guard g(mutex_);
      now_ = std::max(now_, t);
      for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->second <= now_) {
          due.push_back(it->first);
          it = waits_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : due) p->resume();
    return !due.empty();
  }

  const Instant start = Instant(std::chrono::hours(1000));

 private:
  std::mutex mutex_;
  std::shared_ptr<quorvella_core::runtime::Park> gate_;
  int at_gate_ = 0;
  Instant now_ = start;
  std::vector<std::pair<std::shared_ptr<quorvella_core::runtime::Park>, Instant>> waits_;
};

class EngineTask : public quorvella_test::MediaFixture, public ::testing::Test {
 protected:
  EngineTask() { engine->set_clock([t = ticks] { return t->now(); }); }
  // The task's rounds use this fixture's members: the run-time stops before they go. Its waits
  // end as it is destroyed, and its frames go with it.
  ~EngineTask() override { rt.stop(); }

  // Starts the task with rounds that answer `stops` in turn (then success), noting their times.
  void start(std::vector<std::optional<blobs::Stop>> stops = {}, bool real_recheck = false) {
    script = std::move(stops);
    blobs::Task task;
    task.ticks = ticks;
    task.round = [this]() -> boost::asio::awaitable<blobs::Stopped<void>> {
      std::optional<blobs::Stop> stop;
      std::function<boost::asio::awaitable<void>()> during;
      {
        std::lock_guard g(mutex);
        rounds.push_back(seconds());
        if (!script.empty()) {
          stop = script.front();
          script.erase(script.begin());
        }
        during = std::exchange(in_round, nullptr);
      }
      if (during) co_await during();
      if (stop) co_return *stop;
      co_return quorvella_base::outcome::success();
    };
    task.recheck = [this, real_recheck]() -> boost::asio::awaitable<blobs::Stopped<void>> {
      {
        std::lock_guard g(mutex);
        rechecks.push_back(seconds());
        recheck_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(ticks->now() - ticks->start).count());
      }
      if (real_recheck) co_return co_await engine->recheck();
      co_return quorvella_base::outcome::success();
    };
    blobs::start(engine, hub, std::move(task));
  }
  long seconds() { return std::chrono::duration_cast<std::chrono::seconds>(ticks->now() - ticks->start).count(); }
  void until(long s) { ticks->run_until(ticks->start + std::chrono::seconds(s)); }
  std::vector<long> rounds_now() {
    std::lock_guard g(mutex);
    return rounds;
  }
  std::vector<long> rechecks_now() {
    std::lock_guard g(mutex);
    return rechecks;
  }
  std::vector<long> recheck_ms_now() {
    std::lock_guard g(mutex);
    return recheck_ms;
  }

  std::shared_ptr<TestTicks> ticks = std::make_shared<TestTicks>();
  std::mutex mutex;
  std::vector<long> rounds, rechecks, recheck_ms;
  std::vector<std::optional<blobs::Stop>> script;
  // Run inside the next round, once.
  std::function<boost::asio::awaitable<void>()> in_round;
};

TEST_F(EngineTask, RoundsEveryThirtySecondsAndTwoAfterAnEvent) {
  start();
  until(29);
  EXPECT_TRUE(rounds_now().empty());
  until(31);
  EXPECT_EQ(rounds_now(), std::vector<long>{30});
  // The engine's own chatter doesn't wake it; anything else does, 2 s later.
  until(40);
  hub.send(events::MediaReady{});
  hub.send(events::SyncStatus{});
  hub.send(events::AssistantDelta{});
  hub.send(events::DevPing{});
  until(45);
  EXPECT_EQ(rounds_now(), std::vector<long>{30});
  hub.send(events::SettingsChanged{});
  std::this_thread::sleep_for(100ms);  // taken at 45
  until(48);
  EXPECT_EQ(rounds_now(), (std::vector<long>{30, 47}));
  until(78);
  EXPECT_EQ(rounds_now(), (std::vector<long>{30, 47, 77}));
}

TEST_F(EngineTask, ThreeEventsDuringARoundLeadToThreeRoundsTwoSecondsApart) {
  in_round = [this]() -> boost::asio::awaitable<void> {
    hub.send(events::SettingsChanged{});
    hub.send(events::Resync{});
    hub.send(events::AccountChanged{});
    // The round lasts a moment of real time, so the three arrive while it runs.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
  };
  start();
  until(37);
  EXPECT_EQ(rounds_now(), (std::vector<long>{30, 32, 34, 36}));
  // Then the schedule again, 30 s after the last.
  until(67);
  EXPECT_EQ(rounds_now(), (std::vector<long>{30, 32, 34, 36, 66}));
}

// An event and the round's deadline ready at once: each is taken first about as often, so a
// steady stream of events can't keep the timer from being looked at.
TEST_F(EngineTask, AnEventAndTheTimerReadyTogetherAreTakenAtRandom) {
  start();
  int timer_first = 0, event_first = 0;
  constexpr int trials = 40;
  for (int i = 0; i < trials; ++i) {
    auto due = ticks->waiting();
    ASSERT_TRUE(due);
    const long at = std::chrono::duration_cast<std::chrono::seconds>(*due - ticks->start).count();
    const std::size_t before = rounds_now().size();
    ticks->hold();
    hub.send(events::SettingsChanged{});
    ASSERT_TRUE(ticks->held());
    ticks->set(*due);
    ticks->let_go();
    std::this_thread::sleep_for(20ms);
    until(at + 3);
    const auto r = rounds_now();
    const std::vector<long> trial(r.begin() + static_cast<std::ptrdiff_t>(before), r.end());
    // The timer's round at once, then the event's 2 s later; or the event's alone.
    if (trial == std::vector<long>{at, at + 2})
      ++timer_first;
    else if (trial == std::vector<long>{at + 2})
      ++event_first;
    else
      FAIL() << "trial " << i << " rounds " << ::testing::PrintToString(trial) << " after " << at;
  }
  // Below 8 of 40 by chance: about one in 100,000.
  EXPECT_GE(timer_first, 8);
  EXPECT_GE(event_first, 8);
}

TEST_F(EngineTask, AMissDueAtOnceIsRecheckedNoSoonerThanAQuarterSecondApart) {
  // The miss is recorded on a clock running behind the task's, so it is due 100 ms after it is
  // recorded (then overdue: this recheck leaves it where it is).
  std::atomic<long> behind_ms{0};
  engine->set_clock([t = ticks, &behind_ms] { return t->now() - std::chrono::milliseconds(behind_ms.load()); });
  start();
  until(1);
  behind_ms = 4900;
  engine->missed("prj_a", blobs::Size{std::string(64, 'a'), "256"});
  behind_ms = 0;
  std::this_thread::sleep_for(100ms);
  until(2);
  EXPECT_EQ(recheck_ms_now(), (std::vector<long>{1250, 1500, 1750, 2000}));
  EXPECT_TRUE(rounds_now().empty());
}

TEST_F(EngineTask, AStopBacksOffFromTwoToAHundredAndTwentySeconds) {
  start(std::vector<std::optional<blobs::Stop>>(8, blobs::Stop::offline()));
  until(430);
  auto r = rounds_now();
  ASSERT_GE(r.size(), 10u);
  std::vector<long> gaps;
  for (std::size_t i = 1; i < 10; ++i) gaps.push_back(r[i] - r[i - 1]);
  // After the first success the schedule is 30 s again.
  EXPECT_EQ(gaps, (std::vector<long>{2, 4, 8, 16, 32, 64, 120, 120, 30}));
}

TEST_F(EngineTask, AMissIsAskedAboutAtFiveTwentySixtyFiveAndTwoHundredSeconds) {
  // Rounds far apart, so only the timer's rechecks ask.
  start({}, true);
  const blobs::Want want = blobs::Size{std::string(64, 'a'), "256"};
  picture(std::string(64, 'a'));
  until(1);
  engine->missed("prj_a", want);
  std::this_thread::sleep_for(100ms);
  std::vector<long> asked;
  std::size_t seen = 0;
  for (long s = 2; s <= 640; ++s) {
    until(s);
    const std::size_t n = server->count("POST", "/v1/blobs/view-urls");
    if (n != seen) asked.push_back(s);
    seen = n;
  }
  EXPECT_EQ(asked, (std::vector<long>{6, 21, 66, 201}));
  // Forgotten at 600 s: the next recheck drops it.
  EXPECT_EQ(engine->next_recheck(), std::nullopt);
  ASSERT_TRUE(quorvella_test::await(rt.executor(), engine->recheck()).has_value());
  EXPECT_TRUE(engine->misses_now().empty());
}

class EngineAtQuit : public quorvella_test::MediaFixture, public ::testing::Test {};

// At quit the task waits on its timers (in its pause after an event, or for the next round,
// a recheck due): the run-time's end frees its frames, and the engine and database they hold.
TEST_F(EngineAtQuit, TheTaskEndsWithTheRunTimeAndTheEngineGoes) {
  for (bool event : {false, true}) {
    std::weak_ptr<blobs::Engine> gone;
    {
      quorvella_core::runtime::Runtime own(1);
      auto store = blobs::store::HttpStore::make_default(own.executor(), server->ca_file().string());
      auto media = blobs::Engine::make(db, hub, transport, store, token, own);
      blobs::start(media, hub);
      media->missed("prj_a", blobs::Size{std::string(64, 'a'), "256"});
      if (event) hub.send(events::SettingsChanged{});
      std::this_thread::sleep_for(100ms);
      gone = media;
      media.reset();
      EXPECT_FALSE(gone.expired()) << "the task holds the engine";
    }
    EXPECT_TRUE(gone.expired()) << (event ? "after an event" : "waiting");
  }
}

class Round : public quorvella_test::MediaFixture, public ::testing::Test {};

TEST_F(Round, SignedOutARoundRegistersTheFilmsFilesWritesShownTimesAndEnds) {
  const std::string bytes = quorvella_test::noise(5000, 3);
  const std::string hash = quorvella_base::blake3_hex(bytes);
  std::filesystem::create_directories(film / "images");
  const auto path = film / "images" / (hash + ".png");
  std::ofstream(path, std::ios::binary) << bytes;
  picture(hash);
  token->signed_in = false;
  engine->shown(path);
  auto ended = quorvella_test::await(rt.executor(), engine->round());
  ASSERT_TRUE(ended.has_value()) << ended.error().debug();
  EXPECT_EQ(query("SELECT rel, kind, saved_at IS NULL, last_access > 0 FROM media_files"),
            "images/" + hash + ".png|original|1|1");
  for (const auto& r : server->requests()) EXPECT_FALSE(r.path.starts_with("/v1/blobs")) << r.path;
}

class Recheck : public quorvella_test::MediaFixture, public ::testing::Test {};

TEST_F(Recheck, AskedInSlicesOfAHundredAFailurePuttingOffTheRestOfThatFilm) {
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    exec(*db.conn(), fmt::format("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) "
                                 "VALUES ('prj_c', 'C', 'c', '{}/c', '', 't0', 'user-1', 'owner');"
                                 "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
                                 "updated_at) VALUES ('rc', 'prj_c', 'm', '', '{{}}', 'done', 'user', 't0', 't0');"
                                 "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, created_at) "
                                 "VALUES ('img_c', 'rc', 'prj_c', 0, 10, 10, '{}', 'png', 0, 't0')",
                                 films.string(), std::string(64, 'c')));
  });
  // The film's pictures, whose 256 sizes the server lacks.
  for (int i = 0; i < 253; ++i) picture(fmt::format("{:064x}", i < 250 ? i : 1000 + i - 250));
  for (int i = 0; i < 250; ++i) engine->missed("prj_a", blobs::Size{fmt::format("{:064x}", i), "256"});
  engine->missed("prj_c", blobs::Size{std::string(64, 'c'), "256"});
  auto t = std::chrono::steady_clock::now() + 10s;
  engine->set_clock([&] { return t; });
  std::string all_missing = R"({"items":[)";
  for (int i = 0; i < 100; ++i) all_missing += std::string(i ? "," : "") + R"({"missing":true})";
  all_missing += "]}";
  server->script("POST", "/v1/blobs/view-urls", {Knob::json(200, all_missing), Knob::json(502, "{}"), Knob::json(200, all_missing)});
  auto done = quorvella_test::await(rt.executor(), engine->recheck());
  ASSERT_TRUE(done.has_value());
  std::vector<std::string> asked;
  for (const auto& r : server->requests())
    if (r.path == "/v1/blobs/view-urls") {
      auto v = quorvella_base::json::parse_strict(r.body).value();
      asked.push_back(fmt::format("{}/{}", std::string(v.at("project").as_string()), v.at("items").as_array().size()));
    }
  EXPECT_EQ(asked, (std::vector<std::string>{"prj_a/100", "prj_a/100", "prj_c/1"}));
  std::size_t put_off = 0;
  for (const auto& [key, miss] : engine->misses_now()) put_off += miss.tries == 1;
  EXPECT_EQ(put_off, 251u);

  // Signed out: nothing is asked, everything put off once more.
  token->signed_in = false;
  t += 1000s;
  for (int i = 0; i < 3; ++i) engine->missed("prj_a", blobs::Size{fmt::format("{:064x}", 1000 + i), "256"});
  t += 10s;
  ASSERT_TRUE(quorvella_test::await(rt.executor(), engine->recheck()).has_value());
  EXPECT_EQ(server->count("POST", "/v1/blobs/view-urls"), 3u);
  EXPECT_EQ(engine->misses_now().size(), 3u);  // the old ones forgotten
}

}  // namespace
