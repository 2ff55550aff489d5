#include "core/sync/live/bell.hpp"

#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::sync::live {

// The channel has one slot, so a ring while one is pending is absorbed. A woken coroutine still
// takes the permit under the mutex: a ring left behind by a cancelled waiter only makes the
// next one look again.
struct Bell::State {
  std::mutex mutex;
  bool permit = false;
  std::size_t waiting = 0;
  std::unique_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> channel;
};

Bell::Bell() : s_(std::make_shared<State>()) {}

void Bell::notify() const {
  std::lock_guard lock(s_->mutex);
  s_->permit = true;
  if (s_->waiting > 0) s_->channel->try_send(boost::system::error_code{});
}

bool Bell::try_take() const {
  std::lock_guard lock(s_->mutex);
  return std::exchange(s_->permit, false);
}

boost::asio::awaitable<void> Bell::wait() const { return until(true); }
boost::asio::awaitable<void> Bell::ready() const { return until(false); }

boost::asio::awaitable<void> Bell::until(bool take) const {
  auto s = s_;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->permit) {
        s->permit = !take;
        co_return;
      }
      if (!s->channel)
        s->channel = std::make_unique<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
      ++s->waiting;
    }
    struct Leave {
      State& s;
      ~Leave() {
        std::lock_guard lock(s.mutex);
        --s.waiting;
      }
    } leave{*s};
    co_await s->channel->async_receive(boost::asio::use_awaitable);
    // Woken, but the wait was given up meanwhile (another side of a `||` won): the permit stays.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

}  // namespace quorvella_core::sync::live
