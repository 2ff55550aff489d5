#pragma once
// A film job awaited from a coroutine. Private to core/film. Include only where coroutines are
// written: it brings in Asio.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/film/queue.hpp"
#include "core/store/blocking.hpp"

namespace quorvella_core::film {

// Runs `job`, which gives a `Result`, on `queue` and resumes the awaiting coroutine on its own
// executor with its value; a job that throws gives "image task failed: {reason}", as
// `store::blocking` does. `job` is named by the caller and lives until this has been awaited.
// The resumption is handed back through the queue, which may post it along with others; each
// is dispatched to its own executor, so it runs under its own task's label.
template <class F>
auto queued(const JobQueue& queue, F& job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  F* run = &job;
  auto initiate = [&queue, run](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    // The queue outlives the job: the awaiting coroutine, which holds what owns it, resumes only
    // after `hand_back`.
    queue.submit([&queue, run, handler = std::move(handler), ex]() mutable {
      std::optional<R> value;
      try {
        value.emplace((*run)());
      } catch (...) {
        value.emplace(store::detail::task_failed(std::current_exception()));
      }
      queue.hand_back(
          [handler = std::move(handler), value = std::move(value), ex]() mutable {
            asio::dispatch(ex, [handler = std::move(handler), value = std::move(value)]() mutable {
              std::move(handler)(std::move(value));
            });
          },
          [ex](runtime::Job gathered) { asio::post(ex, std::move(gathered)); });
    });
  };
  std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      initiate, asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace quorvella_core::film
