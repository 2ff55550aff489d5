#pragma once
// The process-wide event hub: a broadcast channel of `AppEvent` with room for 1024. Any part may
// send, from any thread; each listener gets every event sent after it subscribed, in send order.
// The hub keeps no listener of its own, so an event sent while nobody listens is lost.

#include <cstddef>

#include "core/hub/broadcast.hpp"
#include "core/hub/events.hpp"

namespace quorvella_core::hub {

class Hub {
 public:
  static constexpr std::size_t capacity = 1024;

  Hub();

  // Never blocks and never fails.
  void send(AppEvent event) const;
  // A listener of every event sent from now on.
  Receiver<AppEvent> subscribe() const;

 private:
  Sender<AppEvent> tx_;
};

}  // namespace quorvella_core::hub
