#pragma once
// A mutex a coroutine awaits without holding a thread: a waiter is parked as its completion
// handler and resumed on its own executor when the holder lets go. Ownership passes straight to
// the first waiter, so a steady stream of new lockers cannot starve one already waiting. Not
// re-entrant.

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvella_core::account {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool held_ = false;
  struct Waiter {
    boost::asio::any_io_executor ex;  // the waiting coroutine's
    boost::asio::any_completion_handler<void()> resume;
  };
  static void wake(Waiter w);
  std::deque<Waiter> waiters_;
};

}  // namespace quorvella_core::account
