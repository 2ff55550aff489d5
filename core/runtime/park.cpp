#include "core/runtime/park.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::runtime {

namespace asio = boost::asio;

namespace detail {

// The waits parked on one context. A coroutine waiting on a park is held by nobody but the park,
// which its own frame holds: left parked as its context goes, neither would ever be freed. So
// the context's shutdown ends each wait; the coroutine's handler then lies in the context's
// queue, which the scheduler drops last. A context shuts its services down newest first, and its
// scheduler is its first.
class ParkedWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkedWaits(asio::execution_context& context) : service(context) {}

  // False once the context has shut down.
  bool add(const std::shared_ptr<Park>& park) {
    std::lock_guard g(mutex_);
    if (down_) return false;
    parks_.insert_or_assign(park.get(), park);
    return true;
  }
  void remove(const Park* park) {
    std::lock_guard g(mutex_);
    parks_.erase(park);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Park>> parked;
    {
      std::lock_guard g(mutex_);
      down_ = true;
      for (const auto& [at, park] : parks_) {
        if (std::shared_ptr<Park> p = park.lock()) parked.push_back(std::move(p));
      }
    }
    for (const std::shared_ptr<Park>& p : parked) p->finish(false);
  }

  std::mutex mutex_;
  bool down_ = false;
  std::unordered_map<const Park*, std::weak_ptr<Park>> parks_;
};

}  // namespace detail

Deadline deadline_after(std::chrono::milliseconds after) {
  const Deadline now = std::chrono::steady_clock::now();
  if (after <= std::chrono::milliseconds::zero()) return now;
  if (after >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) return no_deadline;
  return now + after;
}

bool Park::finish(bool by_resume) {
  std::function<void()> wake;
  detail::ParkedWaits* parked = nullptr;
  {
    std::lock_guard g(mutex_);
    if (done_) return false;
    done_ = true;
    by_resume_ = by_resume;
    wake = std::move(wake_);
    parked = std::exchange(parked_, nullptr);
    // Set under the lock that its wait was started under, so the two never overlap.
    if (timer_ && by_resume) timer_->cancel();
  }
  if (parked) parked->remove(this);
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
        auto& parked = asio::use_service<detail::ParkedWaits>(asio::query(ex, asio::execution::context));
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
        if (!parked.add(park)) {
          g.unlock();
          park->finish(false);
          return;
        }
        park->parked_ = &parked;
        if (deadline != no_deadline) {
          park->timer_.emplace(ex, deadline);
          park->timer_->async_wait([p = park](const boost::system::error_code&) { p->finish(false); });
        }
      },
      asio::use_awaitable);
  co_return park->resumed();
}

}  // namespace quorvella_core::runtime
