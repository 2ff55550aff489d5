#pragma once
// The asynchronous run-time: one io_context run by one worker thread per processor, for the
// long-lived engines (C++20 coroutines with timers), a second one run by a thread of its own for
// the live sockets, and the blocking pool beside them.
// Include this only where coroutines are written; it brings in Asio.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/pool.hpp"

namespace quorvella_core::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // `workers` 0 means one per processor.
  explicit Runtime(std::size_t workers = 0, std::size_t max_blocking = 512);
  // Stops the workers, then waits for the blocking pool's jobs.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  // Tasks spawned here start with no task origin, also when spawned from inside a scoped task.
  asio::any_io_executor executor();
  // The live sockets' executor, one thread: their frames come steadily, and each one read on the
  // workers woke a second, idle worker, which cost more than the frame itself.
  asio::any_io_executor net_executor();
  BlockingPool& blocking() { return pool_; }
  std::size_t workers() const { return threads_.size(); }

  // Ends the workers and the live sockets' thread; handlers not yet run are dropped. Called by
  // the destructor.
  void stop();

  // Runs `task` here and waits for it on the calling thread, which must not be a worker (a
  // blocking job, say). None when the run-time stops first: its handlers are dropped then, so
  // the task would never end, and the destructor waits for the blocking jobs. The task's
  // exception is rethrown to the caller.
  template <class T>
  std::optional<T> wait(asio::awaitable<T> task);

 private:
  // Declared before the pool, which they outlive: its jobs may be waiting on them.
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  // The pool ends before the context, so jobs finishing late can still post their results.
  asio::io_context io_;
  asio::io_context net_{1};
  BlockingPool pool_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::executor_work_guard<asio::io_context::executor_type> net_guard_;
  std::vector<std::thread> threads_;
  std::thread net_thread_;
};

namespace detail {
// A task's value as an optional: a spawned task's completion needs a value also when it threw.
template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
std::optional<T> Runtime::wait(asio::awaitable<T> task) {
  struct State {
    bool done = false;
    std::exception_ptr failure;
    std::optional<T> value;
  };
  auto state = std::make_shared<State>();
  // A stop after the spawn is seen by the wait below, so the spawn needs no lock.
  asio::co_spawn(executor(), detail::held(std::move(task)), [this, state](std::exception_ptr failure, std::optional<T> value) {
    std::lock_guard done(stop_mutex_);
    state->failure = std::move(failure);
    state->value = std::move(value);
    state->done = true;
    stop_cv_.notify_all();
  });
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait(lock, [&] { return state->done || stopping_; });
  if (!state->done) return std::nullopt;
  if (state->failure) std::rethrow_exception(state->failure);
  return std::move(state->value);
}

namespace detail {

// A named job, run where it lives.
template <class F>
struct Named {
  F* job;
  decltype(auto) operator()() const { return (*job)(); }
};

// Runs `job` on the pool and resumes the awaiting coroutine with its value (or its exception).
// The job stays in this frame; the initiation holds only pointers to it and to the pool.
template <class J>
auto blocking_task(BlockingPool& pool, J job) -> asio::awaitable<std::invoke_result_t<J&>> {
  using R = std::invoke_result_t<J&>;
  J* run = &job;  // lives in this frame until the job has ended
  if constexpr (std::is_void_v<R>) {
    auto initiate = [&pool, run](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      pool.submit([run, handler = std::move(handler), ex]() mutable {
        std::exception_ptr failure;
        try {
          (*run)();
        } catch (...) {
          failure = std::current_exception();
        }
        // The failure moves over too: its last reference must drop on the resuming thread, not
        // race the coroutine reading it.
        asio::post(ex, [handler = std::move(handler), failure = std::move(failure)]() mutable {
          std::move(handler)(failure);
        });
      });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(initiate,
                                                                                           asio::use_awaitable);
  } else {
    auto initiate = [&pool, run](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      pool.submit([run, handler = std::move(handler), ex]() mutable {
        std::exception_ptr failure;
        std::optional<R> value;
        try {
          value.emplace((*run)());
        } catch (...) {
          failure = std::current_exception();
        }
        asio::post(ex, [handler = std::move(handler), failure = std::move(failure),
                        value = std::move(value)]() mutable { std::move(handler)(failure, std::move(value)); });
      });
    };
    std::optional<R> out =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
            initiate, asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace detail

// Runs `job` on `pool` under the current origin (`submit` carries it: the initiation runs inside
// the awaiting task's step) and resumes the awaiting coroutine on its own executor with the
// job's value. A job's exception is rethrown in the coroutine. A named job runs where it lives
// (await it in its scope); a temporary one moves into the task's frame.
template <class F>
auto spawn_blocking(BlockingPool& pool, F&& job) {
  if constexpr (std::is_lvalue_reference_v<F>) {
    return detail::blocking_task(pool, detail::Named<std::remove_reference_t<F>>{&job});
  } else {
    return detail::blocking_task(pool, std::move(job));
  }
}

}  // namespace quorvella_core::runtime
