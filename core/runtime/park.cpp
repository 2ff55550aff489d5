#include "core/runtime/park.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::runtime {

namespace asio = boost::asio;

Deadline deadline_after(std::chrono::milliseconds after) {
  const Deadline now = std::chrono::steady_clock::now();
  if (after <= std::chrono::milliseconds::zero()) return now;
  if (after >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) return no_deadline;
  return now + after;
}

bool Park::finish(bool by_resume) {
  std::function<void()> wake;
  {
    std::lock_guard g(mutex_);
    if (done_) return false;
    done_ = true;
    by_resume_ = by_resume;
    wake = std::move(wake_);
    // Set under the lock that its wait was started under, so the two never overlap.
    if (timer_ && by_resume) timer_->cancel();
  }
  if (wake) wake();
  return true;
}

bool Park::resume() { return finish(true); }

bool Park::resumed() const {
  std::lock_guard g(mutex_);
  return done_ && by_resume_;
}

asio::awaitable<bool> Park::wait(std::shared_ptr<Park> park, Deadline deadline) {
  // Resumed already: answered without a trip through the executor's queue.
  {
    std::lock_guard g(park->mutex_);
    if (park->done_) co_return park->by_resume_;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&park, deadline](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto wake = [ex, h = std::make_shared<decltype(handler)>(std::move(handler))] {
          asio::post(ex, std::move(*h));
        };
        std::unique_lock g(park->mutex_);
        if (park->done_) {
          g.unlock();
          wake();
          return;
        }
        park->wake_ = std::move(wake);
        if (deadline != no_deadline) {
          park->timer_.emplace(ex, deadline);
          park->timer_->async_wait([p = park](const boost::system::error_code&) { p->finish(false); });
        }
      },
      asio::use_awaitable);
  co_return park->resumed();
}

}  // namespace quorvella_core::runtime
