#pragma once
// The film's blocking jobs, queued: at most `lanes` pool jobs at a time run what is queued, one
// job after another in arrival order. A burst of calls from many chats then starts no pool
// thread per call, and the film's writes, which wait for the database's one writer anyway, run
// back to back on one thread instead of handing the writer from thread to thread.
// A coroutine awaits its job with `queued` (core/film/queued.hpp).

#include <cstddef>
#include <memory>

#include "core/runtime/pool.hpp"

namespace quorvella_core::film {

class JobQueue {
 public:
  JobQueue(runtime::BlockingPool& pool, std::size_t lanes);

  // Queues `job`; it runs on the pool under the origin current at this call, as the pool's own
  // jobs do.
  void submit(runtime::Job job) const;

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& s);

  runtime::BlockingPool* pool_;
  // Shared with the lanes running: the last job's coroutine may end the film before its lane
  // has looked at the queue again.
  std::shared_ptr<State> s_;
};

}  // namespace quorvella_core::film
