#include "core/runtime/park.hpp"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::runtime {

namespace asio = boost::asio;

namespace detail {

// The waits parked on one context. A coroutine waiting on a park is held by nobody but the park,
// which its own frame holds: left parked as its context goes, neither would ever be freed. So
// the context's shutdown ends each wait; the coroutine's handler then lies in the context's
// queue, which the scheduler drops last. A context shuts its services down newest first, and its
// scheduler is its first (and the timer's service, made in this one's constructor, comes after).
//
// The deadlines share one timer, set for the earliest: a wait resumed in time then costs no
// timer of its own, nor the cancelled timer's handler a trip through the queue.
class ParkedWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  // Parks are waited on from coroutines of an io_context (the run-time's, a test's).
  explicit ParkedWaits(asio::execution_context& context)
      : service(context), timer_(static_cast<asio::io_context&>(context)) {}

  // False once the context has shut down.
  bool add(const std::shared_ptr<Park>& park, Deadline deadline) {
    std::lock_guard g(mutex_);
    if (down_) return false;
    parks_.insert_or_assign(park.get(), Entry{park, deadline});
    if (deadline != no_deadline) {
      due_.emplace(deadline, park.get());
      if (deadline < armed_) arm(deadline);
    }
    return true;
  }
  void remove(const Park* park) {
    std::lock_guard g(mutex_);
    auto it = parks_.find(park);
    if (it == parks_.end()) return;
    // The timer stays set: firing early for a wait gone, it finds nothing due and sets itself on.
    if (it->second.deadline != no_deadline) due_.erase({it->second.deadline, park});
    parks_.erase(it);
  }

 private:
  struct Entry {
    std::weak_ptr<Park> park;
    Deadline deadline;
  };

  // Under the lock. Setting it again cancels the wait before, whose handler then finds its round
  // gone by.
  void arm(Deadline at) {
    armed_ = at;
    const std::uint64_t round = ++round_;
    timer_.expires_at(at);
    timer_.async_wait([this, round](const boost::system::error_code&) { fired(round); });
  }

  void fired(std::uint64_t round) {
    std::vector<std::shared_ptr<Park>> passed;
    {
      std::lock_guard g(mutex_);
      if (down_ || round != round_) return;
      armed_ = no_deadline;
      const Deadline now = std::chrono::steady_clock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        const auto [deadline, at] = *due_.begin();
        due_.erase(due_.begin());
        auto it = parks_.find(at);
        if (it == parks_.end() || it->second.deadline != deadline) continue;
        if (std::shared_ptr<Park> p = it->second.park.lock()) passed.push_back(std::move(p));
      }
      if (!due_.empty()) arm(due_.begin()->first);
    }
    for (const std::shared_ptr<Park>& p : passed) p->finish(false);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Park>> parked;
    {
      std::lock_guard g(mutex_);
      down_ = true;
      for (const auto& [at, entry] : parks_) {
        if (std::shared_ptr<Park> p = entry.park.lock()) parked.push_back(std::move(p));
      }
      due_.clear();
      timer_.cancel();
    }
    for (const std::shared_ptr<Park>& p : parked) p->finish(false);
  }

  std::mutex mutex_;
  bool down_ = false;
  std::unordered_map<const Park*, Entry> parks_;
  std::set<std::pair<Deadline, const Park*>> due_;  // the parked waits that have a deadline
  asio::steady_timer timer_;
  Deadline armed_ = no_deadline;  // what the timer is set for; none when it isn't
  std::uint64_t round_ = 0;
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
        // Deferred: resumed from a worker's handler (a reader's replies, an unlock), the coroutine
        // is queued on that worker to run once the handler is done, rather than waking another
        // worker each time; from any other thread it is posted like any handler.
        auto wake = [ex, h = std::make_shared<decltype(handler)>(std::move(handler))] {
          asio::defer(ex, std::move(*h));
        };
        std::unique_lock g(park->mutex_);
        if (park->done_) {
          g.unlock();
          wake();
          return;
        }
        park->wake_ = std::move(wake);
        if (!parked.add(park, deadline)) {
          g.unlock();
          park->finish(false);
          return;
        }
        park->parked_ = &parked;
      },
      asio::use_awaitable);
  co_return park->resumed();
}

}  // namespace quorvella_core::runtime
