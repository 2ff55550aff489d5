#include "core/runtime/pool.hpp"

#include <pthread.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/sync/origin.hpp"

namespace quorvella_core::runtime {

// A thread waiting for work. A job is handed to one idle thread by name, so a submit wakes
// exactly the thread that will run it, and the one that idled last (its stack and caches warm).
struct BlockingPool::Idle {
  std::condition_variable wake;
  Job job;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (const auto& idle : idle_) idle->wake.notify_one();
  gone_.wait(lock, [&] { return alive_ == 0; });
  join_finished(lock);
}

void BlockingPool::submit(Job job) {
  Job carried = sync::carried(std::move(job));
  std::unique_lock lock(mutex_);
  join_finished(lock);
  if (!idle_.empty()) {
    // Kept until after the wake-up: the thread may run the job, idle again and end before it.
    std::shared_ptr<Idle> idle = std::move(idle_.back());
    idle_.pop_back();
    idle->job = std::move(carried);
    lock.unlock();
    idle->wake.notify_one();
    return;
  }
  jobs_.push_back(std::move(carried));
  if (alive_ >= max_threads_) return;
  // Counted only once it exists: a count one too high would keep the destructor waiting for
  // ever. The new thread needs the lock held here before it can run or end.
  try {
    running_.emplace_back([this] { work(); });
    ++alive_;
    start_failed_ = false;
  } catch (const std::exception& e) {
    // The job stays queued for the threads there are (or the next that starts).
    if (!start_failed_) {
      spdlog::error("blocking pool: couldn't start a thread, so the job waits for one that runs: {}", e.what());
    }
    start_failed_ = true;
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void BlockingPool::join_finished(std::unique_lock<std::mutex>&) {
  for (std::thread::id id : finished_) {
    auto it = std::find_if(running_.begin(), running_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != running_.end()) {
      it->join();
      running_.erase(it);
    }
  }
  finished_.clear();
}

void BlockingPool::work() {
  pthread_setname_np(pthread_self(), "blocking");
  auto self = std::make_shared<Idle>();
  std::unique_lock lock(mutex_);
  for (;;) {
    Job job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (stopping_) {
      break;
    } else {
      idle_.push_back(self);
      const bool woke = self->wake.wait_for(lock, keep_alive_, [&] { return self->job || stopping_; });
      if (self->job) {
        job = std::move(self->job);
      } else {
        // Not handed anything: off the idle list, so no submit can pick this thread now.
        idle_.erase(std::find(idle_.begin(), idle_.end(), self));
        if (!woke) break;
        continue;
      }
    }
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("a blocking job failed: {}", e.what());
    } catch (...) {
      spdlog::error("a blocking job failed");
    }
    // What the job held goes before the lock is taken again.
    job = Job();
    lock.lock();
  }
  // Joined later by whoever takes the lock next; this thread touches nothing after this.
  finished_.push_back(std::this_thread::get_id());
  --alive_;
  gone_.notify_all();
}

}  // namespace quorvella_core::runtime
