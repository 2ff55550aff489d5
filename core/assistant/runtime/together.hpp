#pragma once
// Tasks awaited side by side, or one after another, their values kept in the order given.
// Private to core/assistant/runtime. Include only where coroutines are written.

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/runtime/oneshot.hpp"

namespace quorvella_core::assistant::runtime {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> held_task(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Side by side, each task runs as a task of its own on the awaiting task's executor, so under
// its label and the blocking jobs it starts under its origin; the first exception (in the order
// given) is rethrown once all have ended.
template <class T>
boost::asio::awaitable<std::vector<T>> together(std::vector<boost::asio::awaitable<T>> tasks, Overlap how) {
  std::vector<T> out;
  out.reserve(tasks.size());
  if (how == Overlap::in_turn || tasks.size() < 2) {
    for (auto& t : tasks) out.push_back(co_await std::move(t));
    co_return out;
  }
  struct Shared {
    std::mutex m;
    std::vector<std::optional<T>> values;
    std::vector<std::exception_ptr> failures;
    std::size_t left = 0;
    std::optional<quorvella_core::runtime::OneShotSender<bool>> done;
  };
  auto shared = std::make_shared<Shared>();
  shared->values.resize(tasks.size());
  shared->failures.resize(tasks.size());
  shared->left = tasks.size();
  auto [sender, receiver] = quorvella_core::runtime::oneshot<bool>();
  shared->done.emplace(std::move(sender));
  auto ex = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(ex, detail::held_task(std::move(tasks[i])),
                          [shared, i](std::exception_ptr failure, std::optional<T> value) {
                            std::optional<quorvella_core::runtime::OneShotSender<bool>> last;
                            {
                              std::lock_guard g(shared->m);
                              shared->failures[i] = std::move(failure);
                              shared->values[i] = std::move(value);
                              if (--shared->left == 0) last = std::move(shared->done);
                            }
                            if (last) last->send(true);
                          });
  }
  (void)co_await receiver.wait();
  std::lock_guard g(shared->m);
  for (std::size_t i = 0; i < shared->values.size(); ++i) {
    if (shared->failures[i]) std::rethrow_exception(shared->failures[i]);
    out.push_back(std::move(*shared->values[i]));
  }
  co_return out;
}

}  // namespace quorvella_core::assistant::runtime
