#pragma once

#include <functional>

#include "core/runtime/runtime.hpp"

namespace quorvella_core::runtime {

// Runs `end` when the context of `rt` shuts down, as the run-time is destroyed, before the
// context drops the handlers it still holds. A coroutine waiting on a park is held by nobody but
// the park, which its own frame holds: left waiting, it and what it holds would never be freed.
// Resumed by `end`, its handler is in the context's queue, and goes with it.
void on_shutdown(Runtime& rt, std::function<void()> end);

}  // namespace quorvella_core::runtime
