#include "core/sync/live/bell.hpp"

#include <set>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::sync::live {

namespace asio = boost::asio;
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Each wait has a one-slot channel of its own, listed under the mutex before it receives: a ring
// puts a wake-up in every listed slot, so a waiter not yet receiving finds it there, and no slot
// is left holding one for a later wait. The slot lives in the waiting coroutine's frame, so a
// run-time that shuts down with waiters frees them with their channels. A woken waiter takes the
// permit under the mutex; the others wait again.
struct Bell::State {
  std::mutex mutex;
  bool permit = false;
  std::set<Slot*> waiting;
};

Bell::Bell() : s_(std::make_shared<State>()) {}

void Bell::notify() const {
  std::lock_guard lock(s_->mutex);
  s_->permit = true;
  for (Slot* slot : s_->waiting) slot->try_send(boost::system::error_code{});
}

bool Bell::try_take() const {
  std::lock_guard lock(s_->mutex);
  return std::exchange(s_->permit, false);
}

boost::asio::awaitable<void> Bell::wait() const { return until(true); }
boost::asio::awaitable<void> Bell::ready() const { return until(false); }

boost::asio::awaitable<void> Bell::until(bool take) const {
  auto s = s_;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Slot slot(ex, 1);
    {
      std::lock_guard lock(s->mutex);
      if (s->permit) {
        s->permit = !take;
        co_return;
      }
      s->waiting.insert(&slot);
    }
    // Off the list before the slot goes, which a ring reaches only under the mutex.
    struct Leave {
      State& s;
      Slot* slot;
      ~Leave() {
        std::lock_guard lock(s.mutex);
        s.waiting.erase(slot);
      }
    } leave{*s, &slot};
    co_await slot.async_receive(asio::use_awaitable);
    // Woken, but the wait was given up meanwhile (another side of a `||` won): the permit stays.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace quorvella_core::sync::live
