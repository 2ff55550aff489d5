// The awaitable mutex: one holder at a time across waits, ownership handed to waiters in turn.

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/account/refresh_lock.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using quorvella_core::account::AsyncMutex;

struct Shared {
  AsyncMutex lock;
  int inside = 0;  // guarded by `lock`, read by every holder
  int most = 0;
  long total = 0;
};

asio::awaitable<void> hold(Shared& s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await s.lock.lock();
    s.most = std::max(s.most, ++s.inside);
    // A wait while holding it: the worker is free meanwhile, the lock is not.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    ++s.total;
    --s.inside;
  }
}

TEST(AsyncMutex, OneHolderAtATimeAcrossWaits) {
  quorvella_core::runtime::Runtime rt(4);
  Shared s;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) done.push_back(asio::co_spawn(rt.executor(), hold(s, 25), asio::use_future));
  for (auto& d : done) d.get();
  EXPECT_EQ(s.total, 1000);
  EXPECT_EQ(s.most, 1);
  // Free again: taken at once.
  auto again = [&]() -> asio::awaitable<int> {
    auto g = co_await s.lock.lock();
    co_return 1;
  };
  EXPECT_EQ(asio::co_spawn(rt.executor(), again(), asio::use_future).get(), 1);
}

}  // namespace
