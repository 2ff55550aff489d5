#include "core/hub/async_receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::hub::detail {

namespace asio = boost::asio;

// A channel with room for one signal (kept without allocating): a wake before the wait is kept,
// further ones merge.
struct AsyncWaker::Impl {
  explicit Impl(const asio::any_io_executor& ex) : signal(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
};

AsyncWaker::AsyncWaker(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

AsyncWaker::~AsyncWaker() = default;

void AsyncWaker::wake() noexcept {
  // A waiting coroutine is resumed through its executor, never inside this call; a full
  // channel already holds a wake.
  impl_->signal.try_send(boost::system::error_code{});
}

asio::awaitable<void> AsyncWaker::wait() {
  // An error (the channel cancelled) ends the wait too; the caller looks again either way.
  co_await impl_->signal.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvella_core::hub::detail
