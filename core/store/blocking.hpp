#pragma once
// Picture and file work of the store awaited from a coroutine. Include only where coroutines are
// written: it brings in Asio.

#include <exception>
#include <filesystem>
#include <string>
#include <type_traits>

#include "core/error/error.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::store {

namespace detail {
// "image task failed: {reason}" for a job that threw.
Error task_failed(std::exception_ptr failure);
}  // namespace detail

// Runs `job` (which gives a `Result`) on the blocking pool under the caller's origin and awaits
// it; a job that throws gives what `failed` makes of its exception.
template <class F>
auto blocking_or(runtime::BlockingPool& pool, F job, Error (*failed)(std::exception_ptr))
    -> runtime::asio::awaitable<std::invoke_result_t<F&>> {
  // The pool gets a pointer to the job, which lives in this frame until the job is done: g++ 12
  // destroys a job moved into spawn_blocking's frame twice when it owns memory (a path, a string).
  auto task = runtime::spawn_blocking(pool, [run = &job] { return (*run)(); });
  try {
    co_return co_await std::move(task);
  } catch (...) {
    co_return failed(std::current_exception());
  }
}

// `blocking_or` where a job that throws gives "image task failed: {reason}".
template <class F>
auto blocking(runtime::BlockingPool& pool, F job) -> runtime::asio::awaitable<std::invoke_result_t<F&>> {
  auto task = blocking_or(pool, std::move(job), detail::task_failed);
  co_return co_await std::move(task);
}

}  // namespace quorvella_core::store
