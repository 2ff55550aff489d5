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

namespace detail {
template <class T>
runtime::asio::awaitable<T> caught(runtime::asio::awaitable<T> task, Error (*failed)(std::exception_ptr)) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    co_return failed(std::current_exception());
  }
}
}  // namespace detail

// Runs `job` (which gives a `Result`) on the blocking pool under the caller's origin and awaits
// it; a job that throws gives what `failed` makes of its exception. The job is taken as
// `runtime::spawn_blocking` takes it: a named one runs where it lives, a temporary moves in.
template <class F>
auto blocking_or(runtime::BlockingPool& pool, F&& job, Error (*failed)(std::exception_ptr)) {
  return detail::caught(runtime::spawn_blocking(pool, std::forward<F>(job)), failed);
}

// `blocking_or` where a job that throws gives "image task failed: {reason}".
template <class F>
auto blocking(runtime::BlockingPool& pool, F&& job) {
  return blocking_or(pool, std::forward<F>(job), detail::task_failed);
}

}  // namespace quorvella_core::store
