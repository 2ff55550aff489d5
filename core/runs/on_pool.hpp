#pragma once
// What the run tasks share: their blocking work (database, files, pictures) on the runner's
// pool, awaited, and their pauses. Include only in the tasks' sources: it brings in Asio.

#include <chrono>
#include <type_traits>

#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"

// g++ 12 sees Asio's coroutine frame freed by its own sized operator delete after inlining it
// into the run tasks and reports a mismatch that isn't there; every includer is such a task.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvella_core::runs {

// The pool gets a pointer to the job, which lives in this frame until it is done (g++ 12 destroys
// a job moved into spawn_blocking's frame twice when it owns memory).
template <class F>
runtime::asio::awaitable<std::invoke_result_t<F&>> on_pool(const Runner& runner, F job) {
  auto task = runtime::spawn_blocking(runner.pool(), [run = &job] { return (*run)(); });
  co_return co_await std::move(task);
}

runtime::asio::awaitable<void> pause(std::chrono::nanoseconds wait);

// Moves the run (or only its note, in the same status) and announces it; a refused move is
// logged. Blocking: call it through `on_pool`.
void renote(const Runner& runner, std::string_view run_id, std::string_view project_id, models::RunStatus status,
            std::string_view note);

}  // namespace quorvella_core::runs
