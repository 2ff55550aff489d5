#include "core/sync/live/bell.hpp"

#include <cstdint>
#include <map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::sync::live {

namespace asio = boost::asio;
using boost::system::error_code;

// Each waiter is kept by its own handler under the mutex, so a ring can never find a slot full
// or a receiver not yet there: it wakes every waiter present, and a waiter that came later sees
// the permit before it registers. Woken waiters take the permit under the mutex; the others wait
// again. A cancelled wait takes its handler out and is answered with an abort.
struct Bell::State {
  struct Waiter {
    asio::any_io_executor ex;  // the waiting coroutine's, keeping its context's work counted
    asio::any_completion_handler<void(error_code)> resume;
  };

  std::mutex mutex;
  bool permit = false;
  std::uint64_t next = 0;
  std::map<std::uint64_t, Waiter> waiters;

  static void wake(Waiter w, error_code ec) {
    auto ex = w.ex;
    asio::post(ex, [resume = std::move(w.resume), ec]() mutable { std::move(resume)(ec); });
  }
};

Bell::Bell() : s_(std::make_shared<State>()) {}

void Bell::notify() const {
  std::map<std::uint64_t, State::Waiter> woken;
  {
    std::lock_guard lock(s_->mutex);
    s_->permit = true;
    woken.swap(s_->waiters);
  }
  for (auto& [id, w] : woken) State::wake(std::move(w), {});
}

bool Bell::try_take() const {
  std::lock_guard lock(s_->mutex);
  return std::exchange(s_->permit, false);
}

boost::asio::awaitable<void> Bell::wait() const { return until(true); }
boost::asio::awaitable<void> Bell::ready() const { return until(false); }

boost::asio::awaitable<void> Bell::until(bool take) const {
  auto s = s_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->permit) {
        s->permit = !take;
        co_return;
      }
    }
    // The initiation holds only a pointer: g++ 12 may destroy twice what a temporary in a
    // co_await's operand owns.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [at = &s](auto handler) {
          const std::shared_ptr<State>& state = *at;
          auto slot = asio::get_associated_cancellation_slot(handler);
          State::Waiter w{asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked),
                          std::move(handler)};
          std::unique_lock lock(state->mutex);
          if (state->permit) {
            lock.unlock();
            State::wake(std::move(w), {});
            return;
          }
          const std::uint64_t id = state->next++;
          state->waiters.emplace(id, std::move(w));
          lock.unlock();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
              auto st = weak.lock();
              if (!st) return;
              std::unique_lock g(st->mutex);
              auto it = st->waiters.find(id);
              if (it == st->waiters.end()) return;  // rung first: its wake-up is on its way
              State::Waiter gone = std::move(it->second);
              st->waiters.erase(it);
              g.unlock();
              State::wake(std::move(gone), asio::error::operation_aborted);
            });
          }
        },
        asio::use_awaitable);
    // Woken, but the wait was given up meanwhile (another side of a `||` won): the permit stays.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

}  // namespace quorvella_core::sync::live
