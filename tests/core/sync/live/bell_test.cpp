#include "core/sync/live/bell.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/sync/live/own_strand.hpp"
#include "tests/support/await.hpp"

namespace {

namespace asio = boost::asio;
using quorvella_core::sync::live::Bell;
using quorvella_core::sync::live::Wakes;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// 0 when the bell rang within `limit`, 1 when the limit passed first.
asio::awaitable<std::size_t> rung(Bell bell, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(limit);
  auto got = co_await (bell.wait() || t.async_wait(asio::use_awaitable));
  co_return got.index();
}

TEST(LiveBell, KeepsOneRingForTheNextWaitAndACancelledWaitTakesNothing) {
  quorvella_core::runtime::Runtime rt{2};
  Bell bell;
  bell.notify();
  bell.notify();
  EXPECT_EQ(quorvella_test::await(rt.executor(), rung(bell, 20s)), 0u);
  // Two rings were one.
  EXPECT_EQ(quorvella_test::await(rt.executor(), rung(bell, 10ms)), 1u);
  EXPECT_FALSE(bell.try_take());
  // A ring while a coroutine waits wakes it, from another thread.
  auto waiting = quorvella_test::start(rt.executor(), rung(bell, 20s));
  while (waiting.wait_for(1ms) != std::future_status::ready) bell.notify();
  EXPECT_EQ(*waiting.get(), 0u);
  bell.try_take();
  // The cancelled waits above left the permit alone.
  bell.notify();
  EXPECT_TRUE(bell.try_take());
}

// Rounds of one waiter racing two bells; how many rounds the second won.
asio::awaitable<int> race(Bell a, Bell b, int rounds) {
  int second = 0;
  for (int i = 0; i < rounds; ++i) {
    auto got = co_await (a.ready() || b.ready());
    a.try_take();
    b.try_take();
    second += static_cast<int>(got.index());
  }
  co_return second;
}

// Both bells ring all the time from two threads, so both sides of a round often finish at once
// on two of the run-time's threads. On the bare pool the side that lost was cancelled while it
// finished, through a handler it had freed; on a strand of its own, as the live tasks run, every
// round ends. The ringers yield between rings: on two loaded cores two threads ringing flat out
// starved the race of its turns past two minutes.
TEST(LiveBell, ARaceOfTwoRingingBellsOnAPoolOfThreadsEndsEveryRound) {
  quorvella_core::runtime::Runtime rt{4};
  Bell a;
  Bell b;
  std::atomic<bool> done{false};
  std::thread ring_a([&] {
    while (!done) {
      a.notify();
      std::this_thread::yield();
    }
  });
  std::thread ring_b([&] {
    while (!done) {
      b.notify();
      std::this_thread::yield();
    }
  });
  constexpr int rounds = 20000;
  auto raced = quorvella_test::start(rt.executor(), quorvella_core::sync::live::on_own_strand(race(a, b, rounds)));
  auto status = raced.wait_for(120s);
  done = true;
  ring_a.join();
  ring_b.join();
  ASSERT_EQ(status, std::future_status::ready);
  int second = *raced.get();
  EXPECT_GE(second, 0);
  EXPECT_LE(second, rounds);
}

// Waits that lost to a timer, many of them, then one ring: the waiter present hears it. A ring
// must not be lost to what the cancelled waits left behind. `asked` is the round waiting for its
// ring, `answered` the rounds that ended.
asio::awaitable<int> lose_then_wait(Bell bell, std::atomic<int>& asked, std::atomic<int>& answered, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  int woken = 0;
  for (int i = 1; i <= rounds; ++i) {
    for (int j = 0; j < 50; ++j) {
      asio::steady_timer now(ex);
      now.expires_after(0ms);
      co_await (bell.ready() || now.async_wait(asio::use_awaitable));
    }
    asked = i;
    asio::steady_timer limit(ex);
    limit.expires_after(10s);
    auto got = co_await (bell.wait() || limit.async_wait(asio::use_awaitable));
    if (got.index() == 0) ++woken;
    answered = i;
  }
  co_return woken;
}

TEST(LiveBell, OneRingWakesTheWaiterAfterManyCancelledWaits) {
  quorvella_core::runtime::Runtime rt{4};
  Bell bell;
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  constexpr int rounds = 40;
  auto done = quorvella_test::start(
      rt.executor(), quorvella_core::sync::live::on_own_strand(lose_then_wait(bell, asked, answered, rounds)));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto until = [&](const std::atomic<int>& n, int want) {
    while (n < want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
  };
  for (int i = 1; i <= rounds; ++i) {
    until(asked, i);
    // Once registered or not: the permit is seen either way.
    std::this_thread::sleep_for(i % 2 == 0 ? 0ms : 2ms);
    bell.notify();
    until(answered, i);
  }
  ASSERT_EQ(done.wait_for(deadline - std::chrono::steady_clock::now() + 11s), std::future_status::ready);
  EXPECT_EQ(*done.get(), rounds);
}

// How long one wait with a deadline `limit` away took.
asio::awaitable<milliseconds> timed(Wakes& wakes, milliseconds limit) {
  const auto t0 = steady::now();
  co_await wakes.wait(t0 + limit);
  co_return std::chrono::duration_cast<milliseconds>(steady::now() - t0);
}

// A script of waits on one strand; `asked` tells the test which wait wants a ring from outside.
asio::awaitable<std::vector<milliseconds>> waits(Bell a, Bell b, std::atomic<int>& asked) {
  std::vector<Bell> both;
  both.push_back(a);
  both.push_back(b);
  Wakes wakes(co_await asio::this_coro::executor, std::move(both));
  std::vector<milliseconds> took;
  // Rung twice while nobody waited: one wake-up, then the next wait lasts to its deadline.
  a.notify();
  a.notify();
  took.push_back(co_await timed(wakes, 20s));
  took.push_back(co_await timed(wakes, 30ms));
  // Either bell, rung from another thread.
  asked = 1;
  took.push_back(co_await timed(wakes, 20s));
  asked = 2;
  took.push_back(co_await timed(wakes, 20s));
  // A deadline drawn nearer holds at once.
  took.push_back(co_await timed(wakes, 30ms));
  co_return took;
}

TEST(LiveWakes, ARingOfAnyBellOrTheDeadlineEndsAWaitAndRingsAreKeptUntilOne) {
  quorvella_core::runtime::Runtime rt{4};
  Bell a;
  Bell b;
  std::atomic<int> asked{0};
  auto done = quorvella_test::start(rt.executor(), quorvella_core::sync::live::on_own_strand(waits(a, b, asked)));
  const auto deadline = steady::now() + 60s;
  for (int i = 1; i <= 2; ++i) {
    while (asked < i && steady::now() < deadline) std::this_thread::sleep_for(100us);
    std::this_thread::sleep_for(5ms);
    (i == 1 ? b : a).notify();
  }
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  const auto took = *done.get();
  ASSERT_EQ(took.size(), 5u);
  struct Case {
    const char* what;
    milliseconds at_least, under;
  };
  const Case cases[] = {
      {"a kept ring", 0ms, 10s},       {"two rings were one", 30ms, 10s}, {"b from a thread", 0ms, 10s},
      {"a from a thread", 0ms, 10s},   {"the nearer deadline", 30ms, 10s},
  };
  for (std::size_t i = 0; i < took.size(); ++i) {
    EXPECT_GE(took[i], cases[i].at_least) << cases[i].what;
    EXPECT_LT(took[i], cases[i].under) << cases[i].what;
  }
  // The rings left their permits, and a ring after the end reaches nothing freed.
  EXPECT_TRUE(a.try_take());
  EXPECT_TRUE(b.try_take());
  a.notify();
  b.notify();
}

}  // namespace
