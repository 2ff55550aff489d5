#pragma once
// Waiting for a broadcast receiver's next result from a coroutine of the run-time.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/hub/broadcast.hpp"

namespace quorvella_core::hub {

namespace detail {

// Wakes one coroutine; `wake` may come from any thread, before or during the wait.
class AsyncWaker final : public Waker {
 public:
  explicit AsyncWaker(const boost::asio::any_io_executor& ex);
  ~AsyncWaker();
  AsyncWaker(const AsyncWaker&) = delete;
  AsyncWaker& operator=(const AsyncWaker&) = delete;

  void wake() noexcept override;
  // Returns once `wake` has been called since the last wait.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

// Make it inside the coroutine that reads:
//   AsyncReceiver<T> rx(std::move(receiver), co_await boost::asio::this_coro::executor);
template <class T>
class AsyncReceiver {
 public:
  // Resumes the waiting coroutine on `ex`.
  AsyncReceiver(Receiver<T> rx, const boost::asio::any_io_executor& ex) : waker_(ex), rx_(std::move(rx)) {}

  // Waits without blocking the thread.
  boost::asio::awaitable<Received<T>> recv() {
    for (;;) {
      if (auto r = rx_.try_recv(waker_)) co_return std::move(*r);
      co_await waker_.wait();
    }
  }

  std::optional<Received<T>> try_recv() { return rx_.try_recv(); }

 private:
  detail::AsyncWaker waker_;
  Receiver<T> rx_;  // after the waker: it disarms the waker when it goes
};

}  // namespace quorvella_core::hub
