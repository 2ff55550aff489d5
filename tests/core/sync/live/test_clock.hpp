#pragma once
// The live sockets' clock for tests: every wait the task asks for is recorded and passes in
// virtual time at once (after a real millisecond, so a task that only waits doesn't spin), or,
// while held, lasts until whatever else the task waits on wins.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/sync/live/live.hpp"

namespace quorvella_test {

class TestClock final : public quorvella_core::sync::live::Clock {
 public:
  using milliseconds = std::chrono::milliseconds;

  std::chrono::nanoseconds monotonic() override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  std::chrono::system_clock::time_point wall() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::uint64_t network() override { return net_.load(); }
  boost::asio::awaitable<void> sleep(milliseconds d) override {
    bool held = hold_.load();
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
      if (!held) {
        mono_ += d;
        wall_ += d;
      }
    }
    cond_.notify_all();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    if (held)
      t.expires_at(boost::asio::steady_timer::time_point::max());
    else
      t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  boost::asio::awaitable<void> space(milliseconds) override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }

  void advance(std::chrono::nanoseconds mono, std::chrono::nanoseconds wall) {
    std::lock_guard lock(mutex_);
    mono_ += mono;
    wall_ += wall;
  }
  void set_network(std::uint64_t n) { net_ = n; }
  // Waits from now on last until something else wins.
  void hold(bool on) { hold_ = on; }
  std::vector<milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Waits (really, up to 20 s) until `done` holds of the recorded waits.
  bool until(const std::function<bool(const std::vector<milliseconds>&)>& done) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(20), [&] { return done(waits_); });
  }
  bool waits_at_least(std::size_t n) {
    return until([n](const std::vector<milliseconds>& w) { return w.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::chrono::nanoseconds mono_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'800'000'000)};
  std::atomic<std::uint64_t> net_{7};
  std::atomic<bool> hold_{false};
  std::vector<milliseconds> waits_;
};

}  // namespace quorvella_test
