// The run-time's waits that the agent host supervisor is made of.
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/runtime/async_lock.hpp"
#include "core/runtime/notice.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace runtime = quorvella_core::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Waits, AOneShotGivesItsValueClosesWhenDroppedAndTimesOut) {
  runtime::Runtime rt(2);
  {
    auto [tx, rx] = runtime::oneshot<int>();
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(7)); });
    auto r = rt.wait(rx.wait(runtime::no_deadline));
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->end, runtime::OneShotEnd::value);
    EXPECT_EQ(r->value, 7);
  }
  {
    auto [tx, rx] = runtime::oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.wait(rx.wait(runtime::no_deadline))->end, runtime::OneShotEnd::closed);
  }
  {
    auto [tx, rx] = runtime::oneshot<int>();
    EXPECT_EQ(rt.wait(rx.wait(runtime::deadline_after(20ms)))->end, runtime::OneShotEnd::timed_out);
    EXPECT_FALSE(tx.send(1));  // nobody waits any more
  }
}

// The deadlines of parked waits share one timer: a wait due sooner than those before it still
// ends at its own deadline, and one resumed first leaves the others' deadlines as they were.
TEST(Waits, EachWaitEndsAtItsOwnDeadline) {
  runtime::Runtime rt(2);
  using Clock = std::chrono::steady_clock;
  auto ended_after = [&](runtime::OneShotReceiver<int>& rx, std::chrono::milliseconds limit) {
    const auto t0 = Clock::now();
    auto r = rt.wait(rx.wait(t0 + limit));
    return std::make_pair(r->end, Clock::now() - t0);
  };
  {
    // A later deadline first, then a sooner one: the sooner ends long before the later.
    auto [late_tx, late_rx] = runtime::oneshot<int>();
    auto [soon_tx, soon_rx] = runtime::oneshot<int>();
    auto waiting = [](runtime::OneShotReceiver<int> rx) -> asio::awaitable<runtime::OneShotEnd> {
      co_return (co_await rx.wait(runtime::deadline_after(10s))).end;
    };
    std::atomic<bool> late_done = false;
    asio::co_spawn(rt.executor(), waiting(std::move(late_rx)), [&](std::exception_ptr, runtime::OneShotEnd end) {
      EXPECT_EQ(end, runtime::OneShotEnd::value);
      late_done = true;
    });
    std::this_thread::sleep_for(20ms);
    const auto [end, took] = ended_after(soon_rx, 50ms);
    EXPECT_EQ(end, runtime::OneShotEnd::timed_out);
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(late_tx.send(1));
    while (!late_done) std::this_thread::yield();
  }
  {
    // The soonest resumed before its deadline: the other still times out, no sooner than its own.
    auto [first_tx, first_rx] = runtime::oneshot<int>();
    auto [next_tx, next_rx] = runtime::oneshot<int>();
    auto waiting = [](runtime::OneShotReceiver<int> rx) -> asio::awaitable<void> {
      co_await rx.wait(runtime::deadline_after(300ms));
    };
    asio::co_spawn(rt.executor(), waiting(std::move(first_rx)), asio::detached);
    std::thread sender([tx = std::move(first_tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      tx.send(3);
    });
    const auto [end, took] = ended_after(next_rx, 600ms);
    sender.join();
    EXPECT_EQ(end, runtime::OneShotEnd::timed_out);
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(Waits, ANoticeWakesOnlyTheWaitsArmedBeforeIt) {
  runtime::Runtime rt(2);
  runtime::Notice notice;
  auto early = notice.arm();
  notice.fire();
  auto late = notice.arm();
  EXPECT_EQ(rt.wait(early.wait(runtime::no_deadline)), true);
  EXPECT_EQ(rt.wait(late.wait(runtime::deadline_after(20ms))), false);
  // Many waiters, one fire.
  std::atomic<int> woken = 0;
  std::vector<runtime::Notice::Armed> armed;
  for (int i = 0; i < 8; ++i) armed.push_back(notice.arm());
  auto wake_all = [&]() -> asio::awaitable<void> {
    for (auto& a : armed) {
      if (co_await a.wait(runtime::deadline_after(10s))) ++woken;
    }
  };
  std::thread firer([&] { notice.fire(); });
  rt.wait([&]() -> asio::awaitable<bool> { co_await wake_all(); co_return true; }());
  firer.join();
  EXPECT_EQ(woken, 8);
}

TEST(Waits, TheLockIsHandedOnInOrderAndABoundedWaitGivesUp) {
  runtime::Runtime rt(4);
  runtime::AsyncLock lock;
  EXPECT_EQ(rt.wait(lock.lock_until(runtime::no_deadline)), true);
  // Held: a bounded wait gives up, and unlocking skips it.
  EXPECT_EQ(rt.wait(lock.lock_until(runtime::deadline_after(20ms))), false);
  lock.unlock();
  EXPECT_EQ(rt.wait(lock.lock_until(runtime::deadline_after(1s))), true);
  lock.unlock();

  // Many tasks, one holder at a time.
  std::atomic<int> inside = 0, most = 0, done = 0;
  int counter = 0;
  auto task = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      co_await lock.lock();
      runtime::AsyncLock::Holding h(lock);
      most = std::max(most.load(), ++inside);
      ++counter;
      --inside;
    }
    ++done;
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(rt.executor(), task(), asio::detached);
  while (done < 8) std::this_thread::yield();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(counter, 1600);
}

// A task parked on a wait that its own state holds is held by nothing else: the run-time's end
// must still free it, with what it holds.
TEST(Waits, AWaitStillParkedAsTheRunTimeEndsIsFreedWithIt) {
  struct Held {
    runtime::Notice notice;
    runtime::AsyncLock lock;
    std::optional<runtime::OneShotSender<int>> reply;
  };
  using Wait = asio::awaitable<void> (*)(std::shared_ptr<Held>);
  const std::vector<std::pair<std::string, Wait>> waits = {
      {"a notice", [](std::shared_ptr<Held> h) -> asio::awaitable<void> {
         co_await h->notice.arm().wait(runtime::no_deadline);
       }},
      {"a notice with a far deadline", [](std::shared_ptr<Held> h) -> asio::awaitable<void> {
         co_await h->notice.arm().wait(runtime::deadline_after(1h));
       }},
      {"a held lock", [](std::shared_ptr<Held> h) -> asio::awaitable<void> { co_await h->lock.lock(); }},
      {"a reply", [](std::shared_ptr<Held> h) -> asio::awaitable<void> {
         auto [tx, rx] = runtime::oneshot<int>();
         h->reply.emplace(std::move(tx));
         co_await rx.wait(runtime::no_deadline);
       }},
  };
  for (const auto& [what, wait] : waits) {
    SCOPED_TRACE(what);
    std::weak_ptr<Held> seen;
    std::atomic<bool> parked = false;
    {
      runtime::Runtime rt(2);
      auto held = std::make_shared<Held>();
      seen = held;
      rt.wait(held->lock.lock_until(runtime::no_deadline));  // held by nobody from here on
      if (what != "a held lock") held->lock.unlock();
      auto task = [](Wait w, std::shared_ptr<Held> h, std::atomic<bool>& p) -> asio::awaitable<void> {
        p = true;
        co_await w(std::move(h));
      };
      asio::co_spawn(rt.executor(), task(wait, std::move(held), parked), asio::detached);
      while (!parked) std::this_thread::yield();
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(seen.expired());
    }
    EXPECT_TRUE(seen.expired());
  }
}

}  // namespace

