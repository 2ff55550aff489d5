/*
 * Reads the current instant from a replaceable clock and turns instants into fixed-width UTC text.
 * While no clock has been set, an atomic flag sends readers straight to the system's clock, past
 * the lock.
 */
#include "core/db/time.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/locks/locked.hpp"

namespace quorvella_core::db {

namespace {

locks::Locked<Clock> CLOCK;
// Read first, so the system's clock costs no lock.
std::atomic<bool> OWN_CLOCK{false};

}  // namespace

void set_clock(Clock clock) {
  const bool own = static_cast<bool>(clock);
  *CLOCK.locked() = std::move(clock);
  OWN_CLOCK.store(own, std::memory_order_release);
}

Instant clock_now() {
  if (!OWN_CLOCK.load(std::memory_order_acquire)) {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  return (*CLOCK.locked())();
}

std::string now() { return stamp(clock_now()); }

std::string stamp(Instant t) {
  using namespace std::chrono;
  // Floor, not truncation, keeps the rest of the day non-negative before 1970: one nanosecond
  // before the epoch gives day 1969-12-31 and 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return {};
  const hh_mm_ss<nanoseconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", y, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count());
}

std::string stamp(std::chrono::local_time<std::chrono::nanoseconds> local, std::chrono::minutes utc_offset) {
  // An offset is positive east of UTC, so 14:30 at +120 minutes becomes 12:30Z.
  return stamp(Instant{local.time_since_epoch() - utc_offset});
}

}  // namespace quorvella_core::db
