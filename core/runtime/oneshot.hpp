#pragma once
// A one-shot reply: one value from any thread to one awaiting coroutine. A sender dropped
// without sending closes it; a receiver gone makes the send a no-op.
// Include this only where coroutines are written; it brings in Asio.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/park.hpp"

namespace quorvella_core::runtime {

namespace detail {
template <class T>
struct OneShotState {
  std::shared_ptr<Park> park = std::make_shared<Park>();
  std::mutex mutex;
  std::optional<T> value;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when the receiver had stopped waiting (its deadline passed) or it was sent before.
  bool send(T value) {
    if (!s_) return false;
    auto s = std::move(s_);
    {
      std::lock_guard g(s->mutex);
      s->value.emplace(std::move(value));
    }
    return s->park->resume();
  }

 private:
  void close() {
    if (auto s = std::move(s_)) s->park->resume();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

enum class OneShotEnd { value, closed, timed_out };

template <class T>
struct OneShotResult {
  OneShotEnd end;
  std::optional<T> value;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // Waits once.
  boost::asio::awaitable<OneShotResult<T>> wait(Deadline deadline = no_deadline) {
    const bool resumed = co_await Park::wait(s_->park, deadline);
    if (!resumed) co_return OneShotResult<T>{OneShotEnd::timed_out, std::nullopt};
    std::lock_guard g(s_->mutex);
    if (!s_->value) co_return OneShotResult<T>{OneShotEnd::closed, std::nullopt};
    co_return OneShotResult<T>{OneShotEnd::value, std::move(s_->value)};
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace quorvella_core::runtime
