/*
 * Drains one subscription in a coroutine until the channel closes, turning each result into a
 * numbered JSON object for the emitter. The two log functions at the end also serve the
 * `forwarding` template in the header, which therefore needs no spdlog.
 */
#include "core/hub/forward.hpp"

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

namespace quorvella_core::hub {

namespace {

boost::json::value message_of(const AppEvent& event) {
  try {
    return to_json(event);
  } catch (...) {
    // An event whose conversion throws still reaches the page, as a resync.
    return to_json(events::Resync{});
  }
}

}  // namespace

boost::asio::awaitable<void> window(Receiver<AppEvent> rx, std::shared_ptr<Emitter> emitter) {
  AsyncReceiver<AppEvent> listener(std::move(rx), co_await boost::asio::this_coro::executor);
  std::uint64_t count = 0;
  for (;;) {
    Received<AppEvent> r = co_await listener.recv();
    boost::json::value message;
    if (const AppEvent* event = std::get_if<AppEvent>(&r)) {
      message = message_of(*event);
    } else if (const Lagged* lag = std::get_if<Lagged>(&r)) {
      detail::log_missed(lag->missed);
      message = to_json(events::Resync{});
    } else {
      co_return;
    }
    // `as_object` needs each `to_json` result to be an object. Counting comes before the emit, so
    // if message 3 fails the page sees 2, then 4.
    message.as_object()["seq"] = ++count;
    try {
      // An undelivered message is not sent again: the page sees the gap in "seq".
      (void)emitter->emit("app-event", message);
    } catch (...) {
      detail::log_panicked();
    }
  }
}

namespace detail {

void log_missed(std::uint64_t missed) {
  spdlog::warn("event subscriber fell behind and missed {} events; asking for a resync", missed);
}

void log_panicked() { spdlog::error("an event handler panicked; forwarding continues"); }

}  // namespace detail

}  // namespace quorvella_core::hub
