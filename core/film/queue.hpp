#pragma once
// The film's blocking jobs, queued: at most `lanes` pool jobs at a time run what is queued, one
// job after another in arrival order. A burst of calls from many chats then starts no pool
// thread per call, and the film's writes, which wait for the database's one writer anyway, run
// back to back on one thread instead of handing the writer from thread to thread.
// A coroutine awaits its job with `queued` (core/film/queued.hpp).
//
// A finished job's resumption is handed back to the queue, which posts it to the run-time at
// once unless a post of earlier ones is still waiting to run there: then it goes with those. A
// burst thus wakes a run-time worker once per gathering instead of once per job, and a
// resumption never waits for a lane.

#include <cstddef>
#include <functional>
#include <memory>

#include "core/runtime/pool.hpp"

namespace quorvella_core::film {

class JobQueue {
 public:
  JobQueue(runtime::BlockingPool& pool, std::size_t lanes);

  // Posts a job to the run-time (to the executor of the task a resumption belongs to).
  using Post = std::function<void(runtime::Job)>;

  // Queues `job`; it runs on the pool under the origin current at this call, as the pool's own
  // jobs do.
  void submit(runtime::Job job) const;
  // From a finished job: `resume` runs on the run-time, posted with `post` or along with
  // resumptions handed back before it, in the order they were handed back.
  void hand_back(runtime::Job resume, Post post) const;

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& s);

  runtime::BlockingPool* pool_;
  // Shared with the lanes running: the last job's coroutine may end the film before its lane
  // has looked at the queue again.
  std::shared_ptr<State> s_;
};

}  // namespace quorvella_core::film
