/*
 * Checks the state that copies of a runner hold in common: the fal client, the hub that gets
 * events, the change channel and the set of watched runs. A test changes it through one copy and
 * looks at it through the other. Two more tests cover the origin that spawned tasks run under and
 * the JSON form of a check. No request is sent to fal here.
 */
#include "core/runs/runner.hpp"

#include <chrono>
#include <future>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/runs/check.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace runs = quorvella_core::runs;
namespace hub = quorvella_core::hub;
namespace fal = quorvella_gen::fal;
using namespace std::chrono_literals;

struct RunnerTest : quorvella_test::Repo {
  quorvella_core::runtime::Runtime rt{1};
  // Declared after the runtime, whose executors it uses, so that it is made later and destroyed
  // first.
  runs::Runner runner{db(), runs::Timing{}, rt.executor(), rt.blocking()};

  fal::FalClient client(std::string key) {
    return fal::FalClient::make(rt.executor(), std::move(key), {"http://127.0.0.1:1", "http://127.0.0.1:1",
                                                                "http://127.0.0.1:1"})
        .value();
  }
};

TEST_F(RunnerTest, CopiesShareTheKeyButNotTheTiming) {
  runs::Runner copy = runner;
  copy = runs::Runner(runner);
  auto refused = runner.client();
  ASSERT_FALSE(refused);
  EXPECT_EQ(quorvella_test::refusal(refused.error()), "Add your fal key in Settings before generating");
  EXPECT_FALSE(copy.has_fal());

  copy.set_fal(client("k1"));
  EXPECT_TRUE(runner.has_fal());
  ASSERT_TRUE(runner.client());
  runner.set_fal(std::nullopt);
  EXPECT_FALSE(copy.has_fal());

  // Timing goes with the runner it was built into: the clone has the single wait of 1 ms, while a
  // default Timing still has its six.
  runs::Timing quick;
  quick.submit_waits = {1ms};
  runs::Runner other(db(), quick, rt.executor(), rt.blocking());
  runs::Runner clone = other;
  EXPECT_EQ(clone.timing().submit_waits, std::vector<std::chrono::milliseconds>{1ms});
  EXPECT_EQ(runs::Timing{}.submit_waits.size(), 6u);
  EXPECT_EQ(runs::Timing{}.queue_limit, 1800s);
}

TEST_F(RunnerTest, EventsGoToTheFirstHubOnlyAndToTheChannel) {
  auto film = this->film();
  std::string image_run = run(film.id, film.s01);
  std::string video_run = run(film.id, film.s01);
  video(film.id, video_run, film.s01);
  sql("UPDATE runs SET media = 'video' WHERE id = '" + video_run + "'");

  hub::Hub first;
  hub::Hub second;
  auto rx1 = first.subscribe();
  auto rx2 = second.subscribe();
  auto changes = runner.subscribe();
  runs::Runner copy = runner;
  copy.publish_to(first);
  // Has no effect, as the copy has already set a hub and the first one stays. Both events
  // therefore reach the first hub, even the one sent through this runner.
  runner.publish_to(second);
  copy.notify(image_run, film.id);
  runner.notify(video_run, film.id);

  // The receivers were made before the events were sent, and notify has delivered by the time it
  // returns, so nothing has to wait here. The type of event follows the run's media column.
  auto a = rx1.try_recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<hub::AppEvent>(*a).type(), "run_changed");
  auto b = rx1.try_recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<hub::AppEvent>(*b).type(), "video_run_changed");
  EXPECT_FALSE(rx2.try_recv());
  auto c = changes.try_recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<runs::RunChanged>(*c).run_id, image_run);
  EXPECT_EQ(std::get<runs::RunChanged>(*c).project_id, film.id);
}

TEST_F(RunnerTest, ARunIsWatchedOnceAtATime) {
  runs::Runner copy = runner;
  auto w = runner.watch("run_1");
  ASSERT_TRUE(w);
  EXPECT_FALSE(copy.watch("run_1"));
  EXPECT_TRUE(copy.watch("run_2"));  // dropped at once
  // Dropping the handle frees the run, and the copy can then watch it.
  w.reset();
  EXPECT_TRUE(copy.watch("run_1"));
}

TEST_F(RunnerTest, SpawnedTasksRunUnderTheSystemOrigin) {
  std::promise<std::optional<std::string>> seen;
  // The promise is passed as a parameter, not captured: the lambda is gone after this statement,
  // while the coroutine keeps its parameters. `seen` outlives the task's use of it because the
  // test waits for the result.
  runner.spawn([](std::promise<std::optional<std::string>>& out) -> boost::asio::awaitable<void> {
    auto o = quorvella_core::sync::current_origin();
    out.set_value(o ? std::optional<std::string>(std::string(*o)) : std::nullopt);
    co_return;
  }(seen));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "system");
}

TEST(CheckJson, EveryKeyInOrderWithNulls) {
  namespace json = quorvella_base::json;
  EXPECT_EQ(json::write(runs::to_json(runs::Check{std::nullopt, "1K", std::nullopt})),
            R"({"blocker":null,"resolution":"1K","est_cost_usd":null})");
  // The index stays 0-based in the JSON, so 2 goes with "Reference 3" in the text. Empty fields
  // are written as null and not left out.
  runs::Blocker third{"reference", "rejected: Reference 3's file is missing", 2, std::nullopt};
  EXPECT_EQ(json::write(runs::to_json(third)),
            R"({"kind":"reference","text":"rejected: Reference 3's file is missing","index":2,"keep":null})");
  EXPECT_EQ(json::write(runs::to_json(runs::Check{runs::Blocker{"over_cap", "2 references over X's limit of 4",
                                                                std::nullopt, 4},
                                                  "2K", 0.04})),
            R"({"blocker":{"kind":"over_cap","text":"2 references over X's limit of 4","index":null,"keep":4},)"
            R"("resolution":"2K","est_cost_usd":0.04})");
}

}  // namespace
