#pragma once
// Puts the program's wall clock at a given time while it lives.

#include <chrono>

#include "core/db/time.hpp"

namespace quorvella_test {

class FixedClock {
 public:
  FixedClock(std::chrono::sys_days day, std::chrono::nanoseconds time_of_day) { set(day, time_of_day); }
  ~FixedClock() { quorvella_core::db::set_clock({}); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  void set(std::chrono::sys_days day, std::chrono::nanoseconds time_of_day) {
    const quorvella_core::db::Instant t{day.time_since_epoch() + time_of_day};
    quorvella_core::db::set_clock([t] { return t; });
  }
};

}  // namespace quorvella_test
