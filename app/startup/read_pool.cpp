#include "app/startup/read_pool.hpp"

#include <pthread.h>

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

void read(std::unique_ptr<MediaJob> job) {
  // Lives as long as the process: its threads wait on its queue until the end.
  static ReadPool* const pool = new ReadPool();
  pool->submit(std::move(job));
}

void read_apart(std::unique_ptr<MediaJob> job, const StartThread& start) {
  // Shared with the thread, so the job is still here to answer when the thread can't start.
  std::shared_ptr<MediaJob> held(std::move(job));
  auto thread = start("protocol-video", [held] { run_guarded(*held); });
  if (!thread) {
    held->responder.respond(empty_answer(503, held->origin));
    return;
  }
  thread->detach();
}

}  // namespace quorvella_app
