// Deliveries of one call racing each other: the ledger lets one of them act.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "tests/core/film/tools_fixture.hpp"

namespace {

using quorvella_test::FilmTools;

class FilmRaces : public FilmTools {};

TEST_F(FilmRaces, EightTasksWithOneCallIdHaveOneEffect) {
  const std::string img = image(f.id, run(f.id, f.s01), f.s01);
  const boost::json::value args = js(fmt::format(R"({{"image_id": "{}"}})", img));
  // The handlers run on the run-time's threads while this one waits, so the counts are atomic.
  // They are captured by reference and must outlive all eight calls.
  std::atomic<int> ok = 0, interrupted = 0, other = 0, ended = 0;
  using Out = quorvella_core::Result<boost::json::value>;
  // When a coroutine throws, co_spawn hands its handler a default-made value beside the exception.
  // The optional makes that value an empty one, so a throw can't be taken for a result.
  auto held = [](boost::asio::awaitable<Out> t) -> boost::asio::awaitable<std::optional<Out>> { co_return co_await std::move(t); };
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(rt.executor(), held(surface->call(token, "like_image", std::string("pi:c:t1:same"), args)),
                          [&](std::exception_ptr, std::optional<Out> out) {
                            // The first test asks whether the call came back without throwing, the
                            // second whether it succeeded.
                            if (out && *out) {
                              ++ok;
                            } else if (out && out->error().to_string().find("may already have happened") != std::string::npos) {
                              // This delivery found the id reserved but no result stored yet. One
                              // that comes after the result is stored gets that result and counts
                              // as ok.
                              ++interrupted;
                            } else {
                              ++other;
                            }
                            // Counted last, so that once the waiting loop sees 8 the other counts
                            // are complete.
                            ++ended;
                          });
  }
  while (ended < 8) std::this_thread::yield();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ok + interrupted, 8);
  // How many deliveries find the result ready depends on timing, so anything from one to eight may
  // succeed.
  EXPECT_GE(ok, 1);
  int runs_changed = 0;
  for (const auto& type : events()) runs_changed += type == "run_changed";
  // The real proof of a single effect: eight successes would still allow just one announced
  // change.
  EXPECT_EQ(runs_changed, 1);
  EXPECT_EQ(q("SELECT state FROM tool_calls"), "done");
  EXPECT_EQ(q(fmt::format("SELECT liked_at IS NOT NULL FROM images WHERE id = '{}'", img)), "1");
  EXPECT_FALSE(surface->tool_running(token));
}

// Writes that all wait for the database's writer at once wait in the film's queue, not each on
// a pool thread of its own, and every one of them ends done.
TEST_F(FilmRaces, ABurstOfWritesWaitsWithoutAPoolThreadPerCall) {
  constexpr int n = 48;
  const std::string r = run(f.id, f.s01);
  std::vector<std::string> images;
  for (int i = 0; i < n; ++i) images.push_back(image(f.id, r, f.s01));
  std::atomic<int> ok = 0, ended = 0;
  using Out = quorvella_core::Result<boost::json::value>;
  auto held = [](boost::asio::awaitable<Out> t) -> boost::asio::awaitable<std::optional<Out>> { co_return co_await std::move(t); };
  {
    // Held to the end of this block, this connection keeps the writes below from finishing; the
    // closing brace lets them go.
    auto writer = db().conn();
    // Taken after the images are made, so the comparison below sees just the threads added by the
    // burst.
    const std::size_t before = rt.blocking().threads();
    for (int i = 0; i < n; ++i) {
      const boost::json::value args = js(fmt::format(R"({{"image_id": "{}"}})", images[static_cast<std::size_t>(i)]));
      boost::asio::co_spawn(rt.executor(),
                            held(surface->call(token, "like_image", fmt::format("pi:c:t1:{}", i), args)),
                            [&](std::exception_ptr, std::optional<Out> out) {
                              if (out && *out) ++ok;
                              ++ended;
                            });
    }
    // Every call has begun (its activity went out) and had the time to reach the writer.
    int begun = 0;
    // If a call never begins, the loop ends after 10 s and the count below fails, where a plain
    // wait would hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (begun < n && std::chrono::steady_clock::now() < limit) {
      // Reading the events also takes them away, so the count adds up over the rounds and no
      // activity is counted twice.
      for (const auto& type : events()) begun += type == "assistant_activity";
      std::this_thread::yield();
    }
    ASSERT_EQ(begun, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended, 0);
    // All 48 calls together may add one pool thread; a thread for each would add up to 48.
    EXPECT_LE(rt.blocking().threads(), before + 1);
  }
  while (ended < n) std::this_thread::yield();
  EXPECT_EQ(ok, n);
  EXPECT_EQ(q("SELECT COUNT(*) FROM tool_calls WHERE state = 'done'"), std::to_string(n));
  EXPECT_EQ(q("SELECT COUNT(*) FROM images WHERE liked_at IS NOT NULL"), std::to_string(n));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE kind = 'tool_call'"), std::to_string(n));
}

}  // namespace
