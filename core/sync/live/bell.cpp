#include "core/sync/live/bell.hpp"

#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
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

bool Bell::rung() const {
  std::lock_guard lock(s_->mutex);
  return s_->permit;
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

// One slot for every ring and the alarm, listed in each bell for the whole life: a ring while
// the task is busy stays in it for the next wait. The alarm is armed again only when the deadline
// moves or has passed; its handler shares the slot, since it may run after the end.
struct Wakes::State {
  State(asio::any_io_executor ex, std::vector<Bell> b)
      : bells(std::move(b)), slot(std::make_shared<Slot>(ex, 1)), alarm(ex) {}
  std::vector<Bell> bells;
  std::shared_ptr<Slot> slot;
  asio::steady_timer alarm;
  std::chrono::steady_clock::time_point armed = std::chrono::steady_clock::time_point::min();
};

Wakes::Wakes(asio::any_io_executor ex, std::vector<Bell> bells)
    : s_(std::make_unique<State>(std::move(ex), std::move(bells))) {
  for (const Bell& bell : s_->bells) {
    std::lock_guard lock(bell.s_->mutex);
    bell.s_->waiting.insert(s_->slot.get());
  }
}

Wakes::~Wakes() {
  for (const Bell& bell : s_->bells) {
    std::lock_guard lock(bell.s_->mutex);
    bell.s_->waiting.erase(s_->slot.get());
  }
}

asio::awaitable<void> Wakes::wait(std::chrono::steady_clock::time_point due) {
  State& s = *s_;
  if (due != s.armed || due <= std::chrono::steady_clock::now()) {
    s.armed = due;
    s.alarm.expires_at(due);
    s.alarm.async_wait([slot = s.slot](boost::system::error_code ec) {
      if (!ec) slot->try_send(boost::system::error_code{});
    });
  }
  // A cancelled wait just ends: the cancelled task's next await throws.
  co_await s.slot->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvella_core::sync::live
