#include "core/runtime/pool.hpp"

#include <pthread.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/sync/origin.hpp"

namespace quorvella_core::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [&] { return alive_ == 0; });
  join_finished(lock);
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(sync::carried(std::move(job)));
  join_finished(lock);
  if (idle_ < jobs_.size() && alive_ < max_threads_) {
    ++alive_;
    running_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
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
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woke = wake_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    if (jobs_.empty()) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("a blocking job failed: {}", e.what());
    } catch (...) {
      spdlog::error("a blocking job failed");
    }
    lock.lock();
  }
  // Joined later by whoever takes the lock next; this thread touches nothing after this.
  finished_.push_back(std::this_thread::get_id());
  --alive_;
  gone_.notify_all();
}

}  // namespace quorvella_core::runtime
