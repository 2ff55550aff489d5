#include "core/sync/live/bell.hpp"

#include <atomic>
#include <chrono>
#include <thread>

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
// round ends.
TEST(LiveBell, ARaceOfTwoRingingBellsOnAPoolOfThreadsEndsEveryRound) {
  quorvella_core::runtime::Runtime rt{4};
  Bell a;
  Bell b;
  std::atomic<bool> done{false};
  std::thread ring_a([&] {
    while (!done) a.notify();
  });
  std::thread ring_b([&] {
    while (!done) b.notify();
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

}  // namespace
