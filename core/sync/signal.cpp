/*
 * Implements the stored wake-up as a flag under a mutex, with a condition variable to sleep on.
 */
#include "core/sync/signal.hpp"

#include <utility>

namespace quorvella_core::sync {

void Signal::notify() const {
  {
    std::lock_guard lock(s_->mutex);
    s_->permit = true;
  }
  s_->cond.notify_one();
}

bool Signal::try_take() const {
  std::lock_guard lock(s_->mutex);
  return std::exchange(s_->permit, false);
}

bool Signal::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->mutex);
  // The predicate catches a permit stored before the wait began and ignores spurious wake-ups.
  if (!s_->cond.wait_for(lock, limit, [&] { return s_->permit; })) return false;
  s_->permit = false;
  return true;
}

}  // namespace quorvella_core::sync
