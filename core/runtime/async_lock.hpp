#pragma once
// An asynchronous lock: one holder at a time, which may hold it across waits; waiters resume
// in arrival order on their own executors. A wait may be bounded by a deadline.
// Include this only where coroutines are written; it brings in Asio.

#include <deque>
#include <memory>
#include <mutex>

#include "core/runtime/park.hpp"

namespace quorvella_core::runtime {

class AsyncLock {
 public:
  // Unlocks when it goes.
  class Holding {
   public:
    explicit Holding(AsyncLock& lock) : lock_(&lock) {}
    Holding(Holding&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    Holding& operator=(Holding&&) = delete;
    ~Holding() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  boost::asio::awaitable<void> lock();
  // False when the deadline passed first; the lock is then not held.
  boost::asio::awaitable<bool> lock_until(Deadline deadline);
  void unlock();

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Park>> waiters_;
};

}  // namespace quorvella_core::runtime
