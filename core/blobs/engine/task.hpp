#pragma once
// The engine's one task for the life of the program: a full round every 30 s, 2 s after an
// event of the hub that isn't the engine's own chatter, and a recheck when a missed file is due;
// after a stop, waits of 2 s doubling up to 120 s.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/blobs/engine/engine.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/park.hpp"

namespace quorvella_core::blobs {

// The task's time: its clock and its waits.
class Ticks {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Ticks() = default;
  virtual Instant now() = 0;
  // Until the park is resumed or the deadline passes.
  virtual boost::asio::awaitable<void> wait(std::shared_ptr<runtime::Park> park, Instant deadline) = 0;
};

// What the task runs; the engine's round and recheck on the steady clock unless given.
struct Task {
  std::shared_ptr<Ticks> ticks;
  std::function<boost::asio::awaitable<Stopped<void>>()> round;
  std::function<boost::asio::awaitable<Stopped<void>>()> recheck;
};

// Subscribes to the hub now, then starts the task on the engine's run-time.
void start(const std::shared_ptr<Engine>& engine, const hub::Hub& hub, Task task = {});

}  // namespace quorvella_core::blobs
