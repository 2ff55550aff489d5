#pragma once
// Starting the sync engine: the doorbell's and the film room's shared states, the recount task
// and the sync loop on the run-time for the program's life, and the `Handle` the rest of the
// program keeps.

#include <memory>

#include "core/runtime/runtime.hpp"
#include "core/sync/handle.hpp"
#include "core/sync/worker/engine.hpp"
#include "core/sync/worker/loop.hpp"

namespace quorvella_core::sync::worker {

// The loop's clock and random source: the computer's unless a test gives its own.
struct LoopOptions {
  std::shared_ptr<LoopClock> clock = steady_loop_clock();
  Draw draw = system_draw();
};

// Called once, by the composition root. The handle's `fake` stays none.
Handle start(runtime::Runtime& rt, std::shared_ptr<Engine> engine, LoopOptions options = {});

}  // namespace quorvella_core::sync::worker
