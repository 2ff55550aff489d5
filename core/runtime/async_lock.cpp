#include "core/runtime/async_lock.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::runtime {

namespace asio = boost::asio;

asio::awaitable<void> AsyncLock::lock() { co_await lock_until(no_deadline); }

asio::awaitable<bool> AsyncLock::lock_until(Deadline deadline) {
  auto park = std::make_shared<Park>();
  {
    std::lock_guard g(mutex_);
    if (!held_) {
      held_ = true;
      park->resume();
    } else {
      waiters_.push_back(park);
    }
  }
  // Resumed means handed the lock; a waiter whose deadline passed is skipped by `unlock`.
  co_return co_await Park::wait(std::move(park), deadline);
}

void AsyncLock::unlock() {
  std::lock_guard g(mutex_);
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->resume()) return;
  }
  held_ = false;
}

}  // namespace quorvella_core::runtime
