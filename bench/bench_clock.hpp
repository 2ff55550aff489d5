#pragma once
// Wall-clock timing for the benchmark programs that compare against outside tools.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvella_bench {

// The median of `runs` timed calls, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs a shell command; a failure ends the benchmark.
inline void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The command that starts this same program afresh with `args` (a mode that does one call of
// ours and exits). Against an outside tool, ours is timed the same way as a whole process, so a
// warm call is never compared with a launch.
inline std::string self(const std::string& args) {
  return "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' " + args;
}

}  // namespace quorvella_bench
