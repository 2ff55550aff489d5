#include "core/account/refresh_lock.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::account {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard g(mutex_);
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Checked again under the lock: the holder may have let go since. The initiation holds only pointers.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, at = &ex](auto handler) {
        Waiter w{*at, std::move(handler)};
        std::unique_lock g(mutex_);
        if (!held_) {
          held_ = true;
          g.unlock();
          wake(std::move(w));
          return;
        }
        waiters_.push_back(std::move(w));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::wake(Waiter w) {
  asio::post(w.ex, [resume = std::move(w.resume)]() mutable { std::move(resume)(); });
}

void AsyncMutex::unlock() {
  std::unique_lock g(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // Still held: it is the first waiter's now.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  g.unlock();
  wake(std::move(next));
}

}  // namespace quorvella_core::account
