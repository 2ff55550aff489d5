#pragma once
// The blocking pool: database, file and picture work runs here, never on the main thread or
// on the asynchronous run-time's workers. Threads are started on demand up to a limit and end
// after a while without work.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvella_core::runtime {

// A move-only piece of work (completion handlers of coroutines cannot be copied).
class Job {
 public:
  Job() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Job>)
  Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Runs every job already submitted, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it runs under the origin label current at this call. A job that throws is logged.
  void submit(Job job);

  // Threads alive now (running or idle).
  std::size_t threads() const;

 private:
  struct Idle;
  void work();
  void join_finished(std::unique_lock<std::mutex>& lock);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable gone_;
  std::deque<Job> jobs_;  // only while no thread is idle
  std::vector<std::shared_ptr<Idle>> idle_;  // the one that idled last at the back
  std::vector<std::thread> running_;
  std::vector<std::thread::id> finished_;
  std::size_t alive_ = 0;
  bool stopping_ = false;
  bool start_failed_ = false;  // logged once until a thread starts again
};

}  // namespace quorvella_core::runtime
