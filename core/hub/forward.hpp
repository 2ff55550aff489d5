#pragma once
// The two long-lived tasks that turn a broadcast listener into actions: `window` hands every hub
// event to the page as the window event "app-event", numbered so the page can see a gap;
// `forward` calls a handler for every message of any broadcast channel. Both outlive a listener
// that falls behind and a handler that throws, and end quietly when their channel closes.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "core/error/error.hpp"
#include "core/hub/async_receiver.hpp"
#include "core/hub/hub.hpp"

namespace quorvella_core::hub {

// Hands one JSON value to the page as the named window event (the shell's; tests give a fake).
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual Result<void> emit(std::string_view event, const boost::json::value& payload) = 0;
};

// Sends each event's JSON object with "seq" 1, 2, 3, ... A report of missed events becomes one
// "resync" message with the next number. A message the emitter fails to deliver still uses its
// number; an emitter that throws is logged and forwarding goes on.
boost::asio::awaitable<void> window(Receiver<AppEvent> rx, std::shared_ptr<Emitter> emitter);

namespace detail {

void log_missed(std::uint64_t missed);
void log_panicked();

template <class T, class H>
boost::asio::awaitable<void> forwarding(Receiver<T> rx, H handler) {
  AsyncReceiver<T> listener(std::move(rx), co_await boost::asio::this_coro::executor);
  for (;;) {
    Received<T> r = co_await listener.recv();
    std::optional<T> message;
    if (T* m = std::get_if<T>(&r)) {
      message.emplace(std::move(*m));
    } else if (const Lagged* lag = std::get_if<Lagged>(&r)) {
      log_missed(lag->missed);
    } else {
      co_return;
    }
    try {
      handler(std::move(message));
    } catch (...) {
      log_panicked();
    }
  }
}

}  // namespace detail

// Calls `handler` with each message in channel order, or with nothing once after messages were
// missed, so it can catch up by other means. It sets no origin of its own: start it inside the
// starter's task scope (`co_spawn(ex, sync::scope(origin, forward(rx, handler)), ...)`).
template <class T, class H>
  requires std::invocable<H&, std::optional<T>>
boost::asio::awaitable<void> forward(Receiver<T> rx, H handler) {
  return detail::forwarding(std::move(rx), std::move(handler));
}

}  // namespace quorvella_core::hub
