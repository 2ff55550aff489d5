#pragma once
// What the run tasks share: their blocking work (database, files, pictures) on the runner's
// pool, awaited, and their pauses. Include only in the tasks' sources: it brings in Asio.

#include <chrono>
#include <type_traits>

#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::runs {

// A run task's blocking work on the runner's pool, taken as `runtime::spawn_blocking` takes it.
template <class F>
auto on_pool(const Runner& runner, F&& job) {
  return runtime::spawn_blocking(runner.pool(), std::forward<F>(job));
}

runtime::asio::awaitable<void> pause(std::chrono::nanoseconds wait);

// Moves the run (or only its note, in the same status) and announces it; a refused move is
// logged. Blocking: call it through `on_pool`.
void renote(const Runner& runner, std::string_view run_id, std::string_view project_id, models::RunStatus status,
            std::string_view note);

}  // namespace quorvella_core::runs
