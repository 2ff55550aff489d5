/*
 * Checks that a coroutine task keeps its own origin label while it shares threads with other tasks
 * or moves between them. The label has to be in the task slot whenever the task runs and out of it
 * whenever it is suspended, so the tasks note what they see on both sides of each wait. Blocking
 * work on a pool thread gets the task's label in the thread slot instead. Afterwards the tests
 * look for labels left behind.
 */
#include "core/sync/scope.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace sync = quorvella_core::sync;
using namespace std::chrono_literals;
using Slot = std::optional<sync::Origin>;

// The wait really suspends the task, which gives other tasks their turn on the thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Each step notes its name and the label it saw before and after a timer wait.
asio::awaitable<void> stepper(std::string name, int steps, std::vector<std::string>& trace) {
  // Each round adds two entries. The trace is held by reference and has to outlive the task.
  for (int i = 0; i < steps; ++i) {
    trace.push_back(name + ":" + std::string(sync::current_origin().value_or("-")));
    co_await sleep_for(1ms);
    trace.push_back(name + ":" + std::string(sync::current_origin().value_or("-")));
  }
}

// The same, with a blocking hop at the end: it resumes from a pool thread's post.
asio::awaitable<void> hopper(quorvella_core::runtime::BlockingPool& pool, std::vector<std::string>& trace) {
  // Ten rounds give 20 entries, and the two below make 22.
  co_await stepper("t", 10, trace);
  // The label is read on the pool thread, but noted only once the task has resumed.
  auto seen = co_await quorvella_core::runtime::spawn_blocking(pool, [] { return sync::current_origin(); });
  trace.push_back("t:" + std::string(seen.value_or("-")));
  trace.push_back("t:" + std::string(sync::current_origin().value_or("-")));
}

TEST(TaskScope, InterleavedTasksOnOneThreadSeeOnlyTheirOwnLabel) {
  asio::io_context io;  // run by this thread alone
  std::vector<std::string> trace;
  asio::co_spawn(io, sync::scope(sync::you, stepper("a", 20, trace)), asio::detached);
  asio::co_spawn(io, sync::scope(sync::assistant, stepper("b", 20, trace)), asio::detached);
  asio::co_spawn(io, stepper("c", 20, trace), asio::detached);
  // The thread's own label is there for the unscoped task to see. run() returns when all three
  // tasks are done, and as it runs on this thread alone, the shared trace needs no lock.
  sync::as_origin(sync::system, [&] { io.run(); });

  // 3 tasks, 20 rounds each, 2 entries a round.
  ASSERT_EQ(trace.size(), 120u);
  int switches = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const std::string& t = trace[i];
    // An unscoped task sees the thread's label, never a task's.
    const char* expected = t[0] == 'a' ? "a:you" : t[0] == 'b' ? "b:assistant" : "c:system";
    EXPECT_EQ(t, expected);
    // Tasks run one after the other would switch only twice.
    if (i > 0 && t[0] != trace[i - 1][0]) ++switches;
  }
  EXPECT_GT(switches, 20);  // the tasks really took turns
  EXPECT_EQ(sync::detail::task_slot(), std::nullopt);
  EXPECT_EQ(sync::current_origin(), std::nullopt);
}

TEST(TaskScope, TasksHoppingBetweenWorkersKeepTheirLabel) {
  quorvella_core::runtime::Runtime rt(4);
  const sync::Origin labels[] = {sync::you, sync::assistant, sync::system, sync::pull};
  std::vector<std::vector<std::string>> traces(16);
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < traces.size(); ++i) {
    // Each task writes to a trace of its own, and the outer vector never grows after this, so the
    // references stay valid without a lock.
    done.push_back(asio::co_spawn(rt.executor(), sync::scope(labels[i % 4], hopper(rt.blocking(), traces[i])), asio::use_future));
  }
  // Waits for the tasks before their traces are read, and throws again whatever a task threw.
  for (auto& d : done) d.get();
  for (std::size_t i = 0; i < traces.size(); ++i) {
    ASSERT_EQ(traces[i].size(), 22u);
    for (const std::string& t : traces[i]) EXPECT_EQ(t, "t:" + std::string(labels[i % 4])) << "task " << i;
  }
}

TEST(TaskScope, NestedScopesStackAndChildrenOnTheRuntimeDoNotInherit) {
  quorvella_core::runtime::Runtime rt(1);  // the child starts inline on the one worker
  std::vector<Slot> seen;
  std::vector<Slot> children;
  // The captures live in the lambda object, not in the coroutine's frame. So the lambdas are named
  // locals, which last until the get() below returns.
  auto inner = [&]() -> asio::awaitable<int> {
    seen.push_back(sync::current_origin());
    co_await sleep_for(1ms);
    seen.push_back(sync::current_origin());
    co_return 5;
  };
  auto child = [&]() -> asio::awaitable<void> {
    children.push_back(sync::current_origin());
    co_await sleep_for(1ms);
    children.push_back(sync::current_origin());
  };
  auto outer = [&]() -> asio::awaitable<int> {
    seen.push_back(sync::current_origin());
    int v = co_await sync::scope(sync::system, inner());
    seen.push_back(sync::current_origin());
    // The child is spawned without a scope, so it has no label, although its parent waits for it
    // under "you".
    co_await asio::co_spawn(rt.executor(), child(), asio::use_awaitable);
    // The forced slot still wins inside a task.
    sync::forced_origin(sync::pull, [&] { seen.push_back(sync::current_origin()); });
    co_return v;
  };
  auto result = asio::co_spawn(rt.executor(), sync::scope(sync::you, outer()), asio::use_future);
  EXPECT_EQ(result.get(), 5);
  // In order: outer's start, inner before and after its wait, outer once the nested scope has
  // ended, and the forced scope.
  EXPECT_EQ(seen, (std::vector<Slot>{sync::you, sync::system, sync::system, sync::you, sync::pull}));
  EXPECT_EQ(children, (std::vector<Slot>{std::nullopt, std::nullopt}));
}

TEST(TaskScope, ExceptionLeavesTheTaskAndTheSlotIsRestored) {
  asio::io_context io;
  auto failing = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("task died");
  };
  auto result = asio::co_spawn(io, sync::scope(sync::you, failing()), asio::use_future);
  io.run();
  // The exception is kept in the future, so it comes out here and not from run().
  EXPECT_THROW(result.get(), std::runtime_error);
  EXPECT_EQ(sync::detail::task_slot(), std::nullopt);
}

TEST(TaskScope, BlockingWorkGetsTheTaskLabelInItsThreadSlot) {
  quorvella_core::runtime::Runtime rt(1);
  auto task = [&]() -> asio::awaitable<std::vector<Slot>> {
    std::vector<Slot> seen;
    seen.push_back(
        co_await quorvella_core::runtime::spawn_blocking(rt.blocking(), [] { return sync::detail::thread_origin(); }));
    seen.push_back(sync::current_origin());  // resumed under its label
    co_return seen;
  };
  // get() blocks, so the task is done before the lambda and the runtime go away.
  auto seen = asio::co_spawn(rt.executor(), sync::scope(sync::assistant, task()), asio::use_future).get();
  EXPECT_EQ(seen, (std::vector<Slot>{sync::assistant, sync::assistant}));
}

}  // namespace
