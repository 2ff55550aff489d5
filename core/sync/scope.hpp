#pragma once
// The task side of origins: a task's label belongs to the task, not to the thread that happens
// to run it. The task runs on an executor that puts its label into the running thread's task
// slot around every handler it runs (each start and resumption of the coroutine) and puts the
// slot's previous content back afterwards, so tasks interleaved on one thread never see each
// other's label. Tasks started from inside a scoped task on the run-time's executor do not
// inherit it (that executor empties the slot); blocking work gets it through `carried`, which
// spawn_blocking applies.
// Include this only where coroutines are written; it brings in Asio.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"

namespace quorvella_core::sync {

namespace asio = boost::asio;

// Runs every function handed to it on `Inner` with the task slot set to its label.
template <class Inner>
class LabelledExecutor {
 public:
  LabelledExecutor(Inner inner, std::optional<Origin> label) noexcept
      : inner_(std::move(inner)), label_(label) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([label = label_, f = std::forward<F>(f)]() mutable {
      detail::SlotGuard back(detail::task_slot(), label);
      std::move(f)();
    });
  }

  template <class P>
    requires asio::can_query<const Inner&, const P&>::value
  decltype(auto) query(const P& p) const noexcept(asio::is_nothrow_query<const Inner&, const P&>::value) {
    return asio::query(inner_, p);
  }

  template <class P>
    requires asio::can_require<const Inner&, const P&>::value
  auto require(const P& p) const {
    return wrap(asio::require(inner_, p));
  }

  template <class P>
    requires asio::can_prefer<const Inner&, const P&>::value
  auto prefer(const P& p) const {
    return wrap(asio::prefer(inner_, p));
  }

  std::optional<Origin> label() const noexcept { return label_; }
  const Inner& inner() const noexcept { return inner_; }

  friend bool operator==(const LabelledExecutor& a, const LabelledExecutor& b) noexcept {
    return a.label_ == b.label_ && a.inner_ == b.inner_;
  }

 private:
  template <class E>
  LabelledExecutor<std::decay_t<E>> wrap(E&& e) const {
    return LabelledExecutor<std::decay_t<E>>(std::forward<E>(e), label_);
  }

  Inner inner_;
  std::optional<Origin> label_;
};

// `ex` with every handler run as a step of one task whose label is `label`. With no label the
// task slot is empty while the handlers run, so a task started inline from inside a scoped one
// does not see that one's label: the run-time's executor is of this kind.
template <class Executor>
asio::any_io_executor task_executor(Executor ex, std::optional<Origin> label = std::nullopt) {
  return LabelledExecutor<Executor>(std::move(ex), label);
}

// Runs `task` as a task of its own whose label is `origin`, on the executor of the coroutine
// that awaits it, and resumes that coroutine with the task's value or exception. Start one from
// outside a coroutine with co_spawn(executor, scope(origin, task), token). Scopes nest: the
// innermost label holds while the inner task runs.
template <class T>
asio::awaitable<T> scope(Origin origin, asio::awaitable<T> task) {
  co_return co_await asio::co_spawn(task_executor(co_await asio::this_coro::executor, origin), std::move(task),
                                    asio::use_awaitable);
}

}  // namespace quorvella_core::sync
