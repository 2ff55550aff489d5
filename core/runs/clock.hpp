#pragma once
// The clocks the run tasks read: the monotonic one polling measures its limits with, and the
// wall clock reconciling compares a send with. Tests put their own.

#include <chrono>
#include <functional>

namespace quorvella_core::runs {

using Monotonic = std::function<std::chrono::steady_clock::time_point()>;
using Wall = std::function<std::chrono::system_clock::time_point()>;

// None puts the system's clock back.
void set_monotonic(Monotonic clock);
void set_wall(Wall clock);

std::chrono::steady_clock::time_point monotonic_now();
std::chrono::system_clock::time_point wall_now();

}  // namespace quorvella_core::runs
