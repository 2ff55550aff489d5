#pragma once
// One suspended coroutine, resumed once: by `resume` from any thread, or by its deadline. The
// waits of the run-time (the one-shot reply, the notice, the asynchronous lock) are made of it.
// Include this only where coroutines are written; it brings in Asio.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvella_core::runtime {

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
  // wait answers at once.
  static boost::asio::awaitable<bool> wait(std::shared_ptr<Park> park, Deadline deadline);

 private:
  bool finish(bool by_resume);

  mutable std::mutex mutex_;
  bool done_ = false;
  bool by_resume_ = false;
  std::function<void()> wake_;
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace quorvella_core::runtime
