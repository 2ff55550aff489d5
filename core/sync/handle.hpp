#pragma once
// The handle of the running sync engine: its authenticated request and its wake-up. Copies
// share both.

#include <memory>

#include "core/sync/signal.hpp"

namespace quorvella_core::routing {
class Requester;
}

namespace quorvella_core::sync::worker {

struct Handle {
  std::shared_ptr<routing::Requester> engine;
  Signal wake;

  // Asks the loop for a full pass now. Returns at once.
  void poke() const { wake.notify(); }
};

}  // namespace quorvella_core::sync::worker
