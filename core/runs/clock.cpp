/*
 * Gives the time from the system's clocks unless a replacement is set, which is kept behind a lock
 * with an atomic flag beside it. The flag lets the usual read go without the lock.
 */
#include "core/runs/clock.hpp"

#include <atomic>

#include "core/locks/locked.hpp"

namespace quorvella_core::runs {

namespace {

locks::Locked<Monotonic> MONOTONIC;
locks::Locked<Wall> WALL;
std::atomic<bool> OWN_MONOTONIC{false};
std::atomic<bool> OWN_WALL{false};

}  // namespace

void set_monotonic(Monotonic clock) {
  // Read before the move below, after which `clock` no longer tells whether it held a function.
  const bool own = static_cast<bool>(clock);
  *MONOTONIC.locked() = std::move(clock);
  OWN_MONOTONIC.store(own, std::memory_order_release);
}

void set_wall(Wall clock) {
  const bool own = static_cast<bool>(clock);
  *WALL.locked() = std::move(clock);
  OWN_WALL.store(own, std::memory_order_release);
}

std::chrono::steady_clock::time_point monotonic_now() {
  if (!OWN_MONOTONIC.load(std::memory_order_acquire)) return std::chrono::steady_clock::now();
  return (*MONOTONIC.locked())();
}

std::chrono::system_clock::time_point wall_now() {
  if (!OWN_WALL.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  return (*WALL.locked())();
}

}  // namespace quorvella_core::runs
