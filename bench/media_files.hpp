#pragma once
// What the cloud media benchmarks share: a fixed token, a gigabyte of random bytes written under
// its hash, a quiet disk before each side, and the resident high-water mark reset and read
// around each side.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "base/blake3.hpp"
#include "bench/bench_clock.hpp"
#include "core/sync/net/http.hpp"
#include "tests/support/fixed_token.hpp"

namespace quorvella_bench {

using quorvella_test::FixedToken;

// Writes `size` random bytes of `seed` in 8 MiB pieces into `folder`, named by their BLAKE3 hash
// and `suffix`; answers the hash.
inline std::string write_random(const std::filesystem::path& folder, std::uint64_t size, std::uint64_t seed,
                                const std::string& suffix = {}) {
  constexpr std::uint64_t piece_size = 8ull << 20;
  std::filesystem::create_directories(folder);
  const std::filesystem::path tmp = folder / "making";
  std::ofstream out(tmp, std::ios::binary);
  std::mt19937_64 gen(seed);
  quorvella_base::Blake3 hasher;
  std::string piece(piece_size, '\0');
  for (std::uint64_t done = 0; done < size; done += piece_size) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      const auto v = gen();
      std::memcpy(piece.data() + i, &v, 8);
    }
    hasher.update(piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  out.close();
  const std::string hash = hasher.hex();
  std::filesystem::rename(tmp, folder / (hash + suffix));
  return hash;
}

// Everything written so far on its way to disk and there: `sync`, then up to 30 s until the
// machine's dirty and writeback pages are below 64 MiB (others write beside us), so a run's own
// gigabyte isn't slowed by the last one's writeback.
inline void quiet_disk() {
  ::sync();
  auto pending_kib = [] {
    std::ifstream in("/proc/meminfo");
    std::string line;
    long kib = 0;
    while (std::getline(in, line))
      if (line.starts_with("Dirty:") || line.starts_with("Writeback:")) kib += std::stol(line.substr(line.find(':') + 1));
    return kib;
  };
  for (int i = 0; i < 300 && pending_kib() > 64 * 1024; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The high-water mark of resident memory starts again from now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The high-water mark since the last reset, in KiB.
inline long hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return peak_kib();
}

}  // namespace quorvella_bench
