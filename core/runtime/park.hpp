#pragma once
// One suspended coroutine, resumed once: by `resume` from any thread, by its deadline, or as its
// executor's context shuts down. The waits of the run-time (the one-shot reply, the notice, the
// asynchronous lock) are made of it.
// Include this only where coroutines are written; it brings in Asio.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvella_core::runtime {

namespace detail {
class ParkedWaits;
}

using Deadline = std::chrono::steady_clock::time_point;

// A deadline `after` from now; one beyond the clock's range means none.
Deadline deadline_after(std::chrono::milliseconds after);
inline constexpr Deadline no_deadline = Deadline::max();

class Park {
 public:
  Park() = default;
  Park(const Park&) = delete;
  Park& operator=(const Park&) = delete;

  // True when this call resumed it; false when it was resumed before (or its deadline passed).
  bool resume();
  // Whether it was resumed by `resume` (false after the deadline passed first).
  bool resumed() const;

  // Waits once; true when resumed, false when `deadline` passed first. A park resumed before the
  // wait answers at once. A wait still parked when its context shuts down ends as a passed
  // deadline would, and its coroutine is dropped with the context's queue.
  static boost::asio::awaitable<bool> wait(std::shared_ptr<Park> park, Deadline deadline);

 private:
  friend class detail::ParkedWaits;
  bool finish(bool by_resume);

  mutable std::mutex mutex_;
  bool done_ = false;
  bool by_resume_ = false;
  std::function<void()> wake_;
  // Where this wait is listed while it is parked; its deadline is the list's to keep.
  detail::ParkedWaits* parked_ = nullptr;
};

}  // namespace quorvella_core::runtime
