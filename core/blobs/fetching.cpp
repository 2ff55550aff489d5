#include "core/blobs/fetching.hpp"

namespace quorvella_core::blobs {

void Fetching::finish(bool ok) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = ok;
  }
  changed_.notify_all();
}

void Fetching::wrote(std::uint64_t bytes_so_far) {
  {
    // Under the mutex, so a waiter between its check and its wait can't miss the wake-up.
    std::lock_guard lock(mutex_);
    written.store(bytes_so_far, std::memory_order_release);
  }
  changed_.notify_all();
}

std::optional<bool> Fetching::wait_until(std::chrono::steady_clock::duration wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return outcome_.has_value(); });
  return outcome_;
}

std::optional<bool> Fetching::outcome() {
  std::lock_guard lock(mutex_);
  return outcome_;
}

}  // namespace quorvella_core::blobs
