#include "core/sync/live/bell.hpp"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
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

}  // namespace
