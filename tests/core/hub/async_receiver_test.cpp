#include "core/hub/async_receiver.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace hub = quorvella_core::hub;

// At quit the run-time's context stops, then shuts down: its channel service drops the waiting
// receiver first, and a handler it destroys afterwards may hold the hub's last sender, whose going
// wakes that receiver. The wake must not reach the waiter that is gone (the sanitizers catch it).
TEST(AsyncReceiver, TheLastSenderDroppedAtShutdownWakesNobody) {
  std::optional<hub::Sender<int>> tx = hub::channel<int>(8);
  bool waiting = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [rx = tx->subscribe(), &waiting]() mutable -> asio::awaitable<void> {
          hub::AsyncReceiver<int> r(std::move(rx), co_await asio::this_coro::executor);
          waiting = true;
          co_await r.recv();
        },
        asio::detached);
    io.poll();
    ASSERT_TRUE(waiting);
    io.stop();
    asio::post(io, [last = std::move(*tx)] {});
    tx.reset();
  }
  SUCCEED();
}

}  // namespace
