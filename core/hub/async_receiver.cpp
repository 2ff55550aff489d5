#include "core/hub/async_receiver.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::hub::detail {

namespace asio = boost::asio;

// A channel with room for one signal (kept without allocating): a wake before the wait is kept,
// further ones merge.
namespace {

// Set when the context shuts down. From then on its services drop the operations still waiting
// without telling the channels they wait on, so a send would complete an operation already freed;
// and coroutines torn down then may drop a hub's last sender, which wakes its receivers.
class ShutDown final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ShutDown(asio::execution_context& context) : service(context) {}
  std::atomic<bool> down{false};

 private:
  void shutdown() override { down.store(true); }
};

}  // namespace

struct AsyncWaker::Impl {
  // The flag's service comes after the channel's: a context shuts its services down in the reverse
  // order, so the flag is set before the channel's service drops its waiters.
  explicit Impl(const asio::any_io_executor& ex)
      : signal(ex, 1), shut_down(asio::use_service<ShutDown>(asio::query(ex, asio::execution::context)).down) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  const std::atomic<bool>& shut_down;
};

AsyncWaker::AsyncWaker(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

AsyncWaker::~AsyncWaker() = default;

void AsyncWaker::wake() noexcept {
  // A waiting coroutine is resumed through its executor, never inside this call; a full
  // channel already holds a wake. Once the context shuts down nobody waits again.
  if (impl_->shut_down.load()) return;
  impl_->signal.try_send(boost::system::error_code{});
}

asio::awaitable<void> AsyncWaker::wait() {
  // An error (the channel cancelled) ends the wait too; the caller looks again either way.
  co_await impl_->signal.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quorvella_core::hub::detail
