#include "app/startup/read_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/sync/origin.hpp"

namespace quorvella_app {

namespace {

void run_guarded(MediaJob& job) {
  try {
    run(job);
  } catch (...) {
    // The responder, dropped unanswered with the job, sends its failure.
    spdlog::error("media: a request for {} failed: {}", job.path, quorvella_core::Error::from_exception());
  }
}

}  // namespace

std::optional<std::thread> start_thread(const std::string& name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    spdlog::debug("media: couldn't start the thread {}: {}", name, e.what());
    return std::nullopt;
  }
}

ReadPool::ReadPool(const StartThread& start) {
  for (std::size_t i = 0; i < reading_threads; ++i) {
    if (auto t = start("protocol-" + std::to_string(i), [queue = queue_] { work(*queue); })) {
      threads_.push_back(std::move(*t));
    }
  }
}

ReadPool::~ReadPool() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->ready.notify_all();
  for (auto& t : threads_) t.join();
}

void ReadPool::submit(std::unique_ptr<MediaJob> job) {
  if (threads_.empty()) {
    job->responder.respond(empty_answer(503, job->origin));
    return;
  }
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
  }
  queue_->ready.notify_one();
}

void ReadPool::work(Queue& queue) {
  quorvella_core::sync::set_thread_origin(quorvella_core::sync::system);
  for (;;) {
    std::unique_ptr<MediaJob> job;
    {
      std::unique_lock lock(queue.mutex);
      queue.ready.wait(lock, [&] { return queue.closed || !queue.jobs.empty(); });
      if (queue.jobs.empty()) return;
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    run_guarded(*job);
  }
}

namespace {

// The process-wide reading threads: the pool from the first request, and the video threads,
// each joined once it has ended (by the next one to start) or at the stop.
struct Reading {
  std::mutex mutex;
  std::unique_ptr<ReadPool> pool;
  std::vector<std::thread> videos;
  std::vector<std::thread::id> ended;
  bool stopped = false;

  void join_ended(std::unique_lock<std::mutex>&) {
    for (std::thread::id id : ended) {
      auto it = std::find_if(videos.begin(), videos.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != videos.end()) {
        it->join();
        videos.erase(it);
      }
    }
    ended.clear();
  }
};

// Never destroyed: a late request after the end of `main` finds it stopped.
Reading& reading() {
  static Reading* const r = new Reading();
  return *r;
}

}  // namespace

void read(std::unique_ptr<MediaJob> job) {
  Reading& r = reading();
  std::unique_lock lock(r.mutex);
  if (r.stopped) {
    lock.unlock();
    job->responder.respond(empty_answer(503, job->origin));
    return;
  }
  if (!r.pool) r.pool = std::make_unique<ReadPool>();
  r.pool->submit(std::move(job));
}

void read_apart(std::unique_ptr<MediaJob> job, const StartThread& start) {
  // Shared with the thread, so the job is still here to answer when the thread can't start.
  std::shared_ptr<MediaJob> held(std::move(job));
  Reading& r = reading();
  std::unique_lock lock(r.mutex);
  r.join_ended(lock);
  std::optional<std::thread> thread;
  if (!r.stopped) {
    thread = start("protocol-video", [held, &r] {
      run_guarded(*held);
      std::lock_guard ended(r.mutex);
      r.ended.push_back(std::this_thread::get_id());
    });
  }
  if (!thread) {
    lock.unlock();
    held->responder.respond(empty_answer(503, held->origin));
    return;
  }
  r.videos.push_back(std::move(*thread));
}

void stop_reading() {
  Reading& r = reading();
  std::unique_ptr<ReadPool> pool;
  std::vector<std::thread> videos;
  {
    std::lock_guard lock(r.mutex);
    r.stopped = true;
    pool = std::move(r.pool);
    videos = std::move(r.videos);
    r.ended.clear();
  }
  pool.reset();  // runs what is queued, then joins the six threads
  for (std::thread& t : videos) t.join();
}

}  // namespace quorvella_app
