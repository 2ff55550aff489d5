#pragma once
// A wake-all notice without memory: `fire` wakes the waits armed before it and nothing later.
// Arm first, then look at the state, then wait, so a change between the look and the wait
// still wakes it.
// Include this only where coroutines are written; it brings in Asio.

#include <memory>
#include <vector>

#include "core/locks/locked.hpp"
#include "core/runtime/park.hpp"

namespace quorvella_core::runtime {

class Notice {
 public:
  class Armed {
   public:
    // True when fired, false when `deadline` passed first.
    boost::asio::awaitable<bool> wait(Deadline deadline) { return Park::wait(park_, deadline); }

   private:
    friend class Notice;
    explicit Armed(std::shared_ptr<Park> p) : park_(std::move(p)) {}
    std::shared_ptr<Park> park_;
  };

  Armed arm();
  void fire();

 private:
  locks::Locked<std::vector<std::weak_ptr<Park>>> armed_;
};

}  // namespace quorvella_core::runtime
