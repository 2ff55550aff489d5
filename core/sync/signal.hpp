#pragma once
// A one-permit wake-up: a signal sent while nobody waits is kept as one stored wake-up, and
// further signals before it is taken are absorbed. Copies share the permit.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorvella_core::sync {

class Signal {
 public:
  Signal() : s_(std::make_shared<State>()) {}

  // Wakes one waiter, or stores the permit for the next one. Safe from any thread.
  void notify() const;
  // Takes the stored permit without waiting; false when there is none.
  bool try_take() const;
  // Waits until a permit comes and takes it; false when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    bool permit = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace quorvella_core::sync
