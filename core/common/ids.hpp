#pragma once
// Row identifiers ("prj_" + a UUID version 7 as 32 hex digits) and slugs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quorvella_core::common {

// UUID version 7 with a 42-bit counter (RFC 9562, fixed-length dedicated counter), so ids
// increase strictly in the order they are made, within one millisecond, across threads and
// when the clock steps back.
class IdGenerator {
 public:
  using Clock = std::function<std::uint64_t()>;                  // Unix time in milliseconds
  using Entropy = std::function<void(std::span<std::uint8_t>)>;  // fills with random bytes

  static std::uint64_t system_ms();
  static void os_entropy(std::span<std::uint8_t> out);
  // What `os_entropy` draws from: getentropy's shape, 0 or -1 with errno set.
  using Source = int (*)(void*, std::size_t);
  // Fills `out` from `source`; where it fails, from a hash of clocks, the process and a count
  // instead, so making an id never fails.
  static void entropy_from(Source source, std::span<std::uint8_t> out);

  explicit IdGenerator(Clock clock = system_ms, Entropy entropy = os_entropy);

  std::array<std::uint8_t, 16> next_uuid();
  // prefix + "_" + 32 lower-case hex digits.
  std::string next(std::string_view prefix);

  static constexpr std::uint64_t counter_max = (std::uint64_t{1} << 42) - 1;

  // The time and counter of the last id made.
  struct State {
    std::uint64_t ms = 0;
    std::uint64_t counter = 0;
    bool started = false;
  };
  // The state of the next id, given the clock's reading and a fresh random start below 2^41.
  static State step(State last, std::uint64_t clock_ms, std::uint64_t fresh_start);

 private:
  Clock clock_;
  Entropy entropy_;
  std::mutex mutex_;
  State state_;
};

// From the process-wide generator.
std::string new_id(std::string_view prefix);

// Lower-case ASCII letters, digits and single hyphens; "project" when nothing is left.
std::string slugify(std::string_view name);

}  // namespace quorvella_core::common
