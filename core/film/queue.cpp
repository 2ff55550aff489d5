/*
 * Runs queued jobs on a bounded number of pool lanes and gathers the resumptions of finished ones
 * into shared posts. Submitting starts a lane only while fewer than the limit run; a lane takes
 * jobs until the queue is empty, then ends. Jobs and resumptions have a mutex each, and neither is
 * held while a job or a resumption runs.
 */
#include "core/film/queue.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/sync/origin.hpp"

namespace quorvella_core::film {

struct JobQueue::State {
  explicit State(std::size_t n) : lanes(n) {}
  struct Queued {
    std::optional<sync::Origin> origin;
    runtime::Job job;
  };
  const std::size_t lanes;
  std::mutex mutex;
  std::deque<Queued> jobs;
  std::size_t running = 0;  // lanes on the pool
  // Handed back while a post of them waits to run on the run-time.
  std::mutex back_mutex;
  std::vector<runtime::Job> back;
  bool posted = false;
};

JobQueue::JobQueue(runtime::BlockingPool& pool, std::size_t lanes)
    : pool_(&pool), s_(std::make_shared<State>(lanes < 1 ? 1 : lanes)) {}

void JobQueue::submit(runtime::Job job) const {
  bool start = false;
  {
    std::lock_guard g(s_->mutex);
    s_->jobs.push_back({sync::current_origin(), std::move(job)});
    // With two lanes busy, a third job just waits in the deque for whichever lane is free first.
    if (s_->running < s_->lanes) {
      ++s_->running;
      start = true;
    }
  }
  if (start) pool_->submit([s = s_] { drain(s); });
}

void JobQueue::hand_back(runtime::Job resume, Post post) const {
  std::shared_ptr<State> s = s_;
  {
    std::lock_guard g(s->back_mutex);
    s->back.push_back(std::move(resume));
    // The post already waiting will take this resumption too, so its own `post` goes unused.
    if (s->posted) return;
    s->posted = true;
  }
  post([s = std::move(s)] {
    std::vector<runtime::Job> now;
    {
      std::lock_guard g(s->back_mutex);
      // Emptying the list and clearing `posted` under one lock means a later resumption either
      // joins this batch or posts anew; none is left behind.
      now.swap(s->back);
      s->posted = false;
    }
    for (runtime::Job& resume : now) {
      try {
        resume();
      } catch (const std::exception& e) {
        spdlog::error("resuming after a film job failed: {}", e.what());
      } catch (...) {
        spdlog::error("resuming after a film job failed");
      }
    }
  });
}

void JobQueue::drain(const std::shared_ptr<State>& s) {
  for (;;) {
    State::Queued next;
    {
      std::lock_guard g(s->mutex);
      if (s->jobs.empty()) {
        // Counted down under the same lock that found the queue empty. Otherwise a job submitted
        // in between could see a full set of lanes and have none left to run it.
        --s->running;
        return;
      }
      next = std::move(s->jobs.front());
      s->jobs.pop_front();
    }
    // Exactly the job's label, none included, whatever the lane was started under.
    sync::detail::SlotGuard back(sync::detail::thread_origin(), next.origin);
    try {
      next.job();
    } catch (const std::exception& e) {
      spdlog::error("a film job failed: {}", e.what());
    } catch (...) {
      spdlog::error("a film job failed");
    }
  }
}

}  // namespace quorvella_core::film
