#include "core/repo/ids.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace {

using quorvella_core::repo::IdGenerator;
using quorvella_core::repo::new_id;
using quorvella_core::repo::slugify;

std::uint64_t time_of(const std::array<std::uint8_t, 16>& u) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u[static_cast<std::size_t>(i)];
  return ms;
}

std::uint64_t counter_of(const std::array<std::uint8_t, 16>& u) {
  return (std::uint64_t{u[6] & 0x0fu} << 38) | (std::uint64_t{u[7]} << 30) | (std::uint64_t{u[8] & 0x3fu} << 24) |
         (std::uint64_t{u[9]} << 16) | (std::uint64_t{u[10]} << 8) | u[11];
}

// Entropy that hands out a fixed byte pattern, so the counter start is known.
IdGenerator::Entropy fixed_entropy(std::uint8_t byte) {
  return [byte](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), byte); };
}

TEST(Ids, ShapeIsPrefixUnderscoreAnd32HexDigitsOfAVersion7Uuid) {
  std::string id = new_id("prj");
  ASSERT_EQ(id.size(), 3u + 33u);
  EXPECT_EQ(id.substr(0, 4), "prj_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(id[4 + 12], '7');                         // version
  EXPECT_NE(std::string("89ab").find(id[4 + 16]), std::string::npos);  // variant 10xx
  EXPECT_EQ(new_id("batch").size(), 5u + 33u);
}

TEST(Ids, StrictlyIncreasingAcrossThreads) {
  constexpr int threads = 8;
  constexpr int per_thread = 10000;
  std::vector<std::vector<std::string>> made(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      made[static_cast<std::size_t>(t)].reserve(per_thread);
      for (int i = 0; i < per_thread; ++i) made[static_cast<std::size_t>(t)].push_back(new_id("img"));
    });
  }
  for (auto& th : pool) th.join();
  std::vector<std::string> all;
  for (const auto& v : made) {
    // Within each thread, in the order made.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "duplicate id";
}

TEST(Ids, CounterCountsWithinAMillisecondAndWhenTheClockGoesBack) {
  std::uint64_t clock = 1'700'000'000'000;
  IdGenerator gen([&] { return clock; }, fixed_entropy(0x01));
  auto a = gen.next_uuid();
  auto b = gen.next_uuid();
  EXPECT_EQ(time_of(a), clock);
  EXPECT_EQ(time_of(b), clock);
  EXPECT_LT(counter_of(a), std::uint64_t{1} << 41);  // a fresh millisecond starts below 2^41
  EXPECT_EQ(counter_of(b), counter_of(a) + 1);

  clock -= 5000;  // the clock steps back: keep the last time and go on counting
  auto c = gen.next_uuid();
  EXPECT_EQ(time_of(c), clock + 5000);
  EXPECT_EQ(counter_of(c), counter_of(b) + 1);

  clock += 6000;  // a later millisecond draws a new start
  auto d = gen.next_uuid();
  EXPECT_EQ(time_of(d), clock);
  EXPECT_EQ(counter_of(d), counter_of(a));
  EXPECT_LT(std::memcmp(c.data(), d.data(), 16), 0);
}

TEST(Ids, CounterOverflowBorrowsTheNextMillisecond) {
  using State = IdGenerator::State;
  const State at_limit{1000, IdGenerator::counter_max, true};
  const State next = IdGenerator::step(at_limit, 1000, 7);
  EXPECT_EQ(next.ms, 1001u);
  EXPECT_EQ(next.counter, 7u);
  // Also when the clock is behind.
  EXPECT_EQ(IdGenerator::step(at_limit, 10, 7).ms, 1001u);
  // Below the limit the counter just counts.
  EXPECT_EQ(IdGenerator::step(State{1000, IdGenerator::counter_max - 1, true}, 1000, 7).counter,
            IdGenerator::counter_max);
}

// The system's entropy source failing (a kernel without getentropy, a sandbox that forbids it)
// once ended the program; ids go on, distinct and increasing.
int refusing_source(void*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

int interrupted_once(void* out, std::size_t n) {
  static bool interrupted = false;
  if (!std::exchange(interrupted, true)) {
    errno = EINTR;
    return -1;
  }
  std::memset(out, 0xab, n);
  return 0;
}

TEST(Ids, AFailingEntropySourceStillGivesDistinctBytesAndIds) {
  std::array<std::uint8_t, 300> a{};
  std::array<std::uint8_t, 300> b{};
  IdGenerator::entropy_from(refusing_source, a);
  IdGenerator::entropy_from(refusing_source, b);
  EXPECT_NE(a, b);
  EXPECT_NE(std::count(a.begin(), a.end(), 0), 300);

  IdGenerator gen(IdGenerator::system_ms,
                  [](std::span<std::uint8_t> out) { IdGenerator::entropy_from(refusing_source, out); });
  const std::string first = gen.next("img");
  const std::string second = gen.next("img");
  EXPECT_EQ(first.size(), 3u + 33u);
  EXPECT_LT(first, second);

  // An interrupted draw is asked again, not replaced.
  std::array<std::uint8_t, 4> c{};
  IdGenerator::entropy_from(interrupted_once, c);
  EXPECT_EQ(c, (std::array<std::uint8_t, 4>{0xab, 0xab, 0xab, 0xab}));
}

}  // namespace
