// Cost of making identifiers and stamps, which every inserted row pays, against the naive way:
// 16 bytes from the system for each id, and the clock formatted with strftime for each stamp.
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "core/db/time.hpp"
#include "core/repo/ids.hpp"

namespace {

// The prefix, an underscore and 32 hex digits; two digits per byte keep leading zeros, so byte 10
// gives "0a".
std::string naive_id(const char* prefix) {
  std::array<unsigned char, 16> bytes{};
  // Stops the program on failure, rather than timing ids made of the zeros the array starts with.
  if (getentropy(bytes.data(), bytes.size()) != 0) std::abort();
  std::string out = std::string(prefix) + "_";
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string naive_now() {
  const auto t = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  // Splits the time in UTC, which the "Z" at the end promises, into a tm of the caller's own.
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // The fraction is padded to nine digits: 5,000,000,042 ns is 5 s and 42 ns, written
  // "05.000000042"; unpadded it would read as .42 s.
  return fmt::format("{}.{:09d}Z", text, ns % 1'000'000'000);
}

// Nanoseconds per call over `calls` calls on each of `threads` threads, best of five.
template <class F>
double ns_per_call(int threads, F f) {
  constexpr int calls = 200'000;
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> all;
    for (int t = 0; t < threads; ++t)
      all.emplace_back([&] {
        for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
      });
    for (auto& t : all) t.join();
    // Includes starting and joining the threads, a cost spread over the 200,000 calls.
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // Divides by the calls of one thread, not of all: a 20 ms round is 100 ns per call with 1
    // thread or 4, so a figure that rises with threads shows them slowing each other.
    best = std::min(best, ns / calls);
  }
  return best;
}

}  // namespace

int main() {
  namespace qb = quorvella_bench;
  for (int threads : {1, 4}) {
    const double ours = ns_per_call(threads, [] { return quorvella_core::repo::new_id("img"); });
    const double ref = ns_per_call(threads, [] { return naive_id("img"); });
    // Read once after both measurements, so the two sides carry the same memory figure.
    const long peak = qb::peak_kib();
    qb::figure(fmt::format("new_id, {} thread(s), per call", threads), "16 bytes of getentropy in hex", {ours, peak},
               {ref, peak}, "ns");
  }
  const double ours = ns_per_call(1, [] { return quorvella_core::db::now(); });
  const double ref = ns_per_call(1, naive_now);
  const long peak = qb::peak_kib();
  qb::figure("db::now per call", "strftime of the system clock", {ours, peak}, {ref, peak}, "ns");
  return 0;
}
