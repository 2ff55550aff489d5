#pragma once
// Time stamps: UTC, "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", always 30 characters.

#include <chrono>
#include <functional>
#include <string>

namespace quorvella_core::db {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The wall clock every stamp of the program is read from; tests put their own.
using Clock = std::function<Instant()>;
// None puts the system's clock back.
void set_clock(Clock clock);
Instant clock_now();

// `stamp(clock_now())`.
std::string now();
// Nanoseconds reach the years 1678 to 2262; the text is empty for a year outside 0 to 9999.
std::string stamp(Instant t);
// A wall-clock time with its offset from UTC; the text shows the same instant in UTC.
std::string stamp(std::chrono::local_time<std::chrono::nanoseconds> local, std::chrono::minutes utc_offset);

}  // namespace quorvella_core::db
