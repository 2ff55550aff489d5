#pragma once
// A one-permit wake-up that coroutines await without holding a thread: a ring while nobody
// waits is kept as one stored wake-up, further rings before it is taken are absorbed. A wait
// cancelled (a `||` that another side won) takes nothing. Copies share the permit.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvella_core::sync::live {

class Bell {
 public:
  Bell();

  // Safe from any thread.
  void notify() const;
  bool try_take() const;
  // Whether a permit is there, leaving it.
  bool rung() const;
  // Until a permit is there, taking it.
  boost::asio::awaitable<void> wait() const;
  // Until a permit is there, leaving it for `try_take`: a side of a `||` that lost takes nothing.
  boost::asio::awaitable<void> ready() const;

 private:
  boost::asio::awaitable<void> until(bool take) const;

  friend class Wakes;
  struct State;
  std::shared_ptr<State> s_;
};

// One task's wake-up from several bells and a deadline, for a loop that looks at all its sources
// each round and then waits: a ring of any of them, or the deadline passing, ends the wait in
// progress or else the next one. It listens from its making to its end, so a wait spawns and
// cancels nothing, where a `||` of the bells' `ready` and a timer pays for both every time.
// Rings leave the permits for `try_take`, and a wake-up may be stale. Made and awaited on one
// strand.
class Wakes {
 public:
  Wakes(boost::asio::any_io_executor ex, std::vector<Bell> bells);
  ~Wakes();
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;

  // Until a ring since the last wait ended, or `due`.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point due);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quorvella_core::sync::live
