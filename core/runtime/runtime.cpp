/*
 * Starts the threads that run the two contexts, and ends them. Work guards keep idle threads from
 * returning; stopping releases callers blocked in `wait` before it joins the threads.
 */
#include "core/runtime/runtime.hpp"

#include <pthread.h>

#include <spdlog/spdlog.h>

#include "core/sync/scope.hpp"

namespace quorvella_core::runtime {

namespace {

void run_worker(asio::io_context& io, const char* name) {
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A task's exception must not end a worker that the other tasks share.
      spdlog::error("a task failed: {}", e.what());
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t max_blocking)
    : pool_(max_blocking), guard_(asio::make_work_guard(io_)), net_guard_(asio::make_work_guard(net_)) {
  // `hardware_concurrency` may return 0 when the count is unknown; one worker still starts then.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run_worker(io_, "runtime"); });
  net_thread_ = std::thread([this] { run_worker(net_, "runtime-net"); });
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() { return sync::task_executor(io_.get_executor()); }

asio::any_io_executor Runtime::net_executor() { return sync::task_executor(net_.get_executor()); }

void Runtime::stop() {
  {
    // Without the lock, a `wait` between its check and its sleep could miss the notification.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  guard_.reset();
  net_guard_.reset();
  io_.stop();
  net_.stop();
  for (std::thread& t : threads_) {
    // A second call, as from the destructor after an explicit stop, finds nothing to join.
    if (t.joinable()) t.join();
  }
  if (net_thread_.joinable()) net_thread_.join();
}

}  // namespace quorvella_core::runtime
