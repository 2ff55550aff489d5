/*
 * Checks that a time is written in one fixed-width UTC form, so that sorting the texts sorts the
 * times. Instants are built from calendar parts by at and passed to stamp, also with an offset
 * from UTC.
 */
#include "core/db/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using quorvella_core::db::Instant;
using quorvella_core::db::stamp;

Instant at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns) {
  return Instant{sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
                 nanoseconds{ns}};
}

TEST(Stamp, ThirtyCharactersWithNineFractionDigits) {
  EXPECT_EQ(stamp(at(2025, 3, 7, 9, 5, 2, 41'000'000)), "2025-03-07T09:05:02.041000000Z");
  EXPECT_EQ(stamp(at(1970, 1, 1, 0, 0, 0, 0)), "1970-01-01T00:00:00.000000000Z");
  // This is one nanosecond before 1970, a negative count, so the seconds must be rounded down and
  // not towards zero.
  EXPECT_EQ(stamp(at(1969, 12, 31, 23, 59, 59, 999'999'999)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(quorvella_core::db::now().size(), 30u);
}

TEST(Stamp, AnotherOffsetShowsTheSameInstantInUtc) {
  // 01:30 at +02:00 is 23:30 the day before in UTC.
  local_time<nanoseconds> local{(local_days{year{2024} / 3 / 1} + hours{1} + minutes{30}).time_since_epoch()};
  EXPECT_EQ(stamp(local, hours{2}), "2024-02-29T23:30:00.000000000Z");
  // The offset is -05:30, so 01:30 local time is 07:00 in UTC.
  EXPECT_EQ(stamp(local, -minutes{330}), "2024-03-01T07:00:00.000000000Z");
}

TEST(Stamp, OneFormSortsInTimeOrder) {
  std::vector<Instant> times = {at(2024, 1, 1, 0, 0, 0, 0), at(2024, 1, 1, 0, 0, 0, 1), at(2024, 1, 1, 0, 0, 0, 10),
                                at(2024, 1, 1, 0, 0, 1, 0), at(2024, 10, 1, 0, 0, 0, 0)};
  // The pair of 1 and 10 nanoseconds would compare wrongly if trailing zeros were trimmed.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(stamp(times[i - 1]), stamp(times[i]));
}

}  // namespace
