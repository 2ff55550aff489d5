#pragma once
// Wall-clock timing, launches and the one line each figure prints, for the benchmark programs.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvella_bench {

// The median of `times` (the upper one of an even count).
inline double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The median of `runs` timed calls, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median(std::move(times));
}

// The 99th percentile of times in ms.
inline double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

// The 99th percentile over `threads` threads each timing `rounds` calls of `work`, in ms.
inline double p99_on(int threads, int rounds, const std::function<void()>& work) {
  std::vector<std::vector<double>> times(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  for (auto& mine : times) {
    running.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        const auto t = std::chrono::steady_clock::now();
        work();
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      }
    });
  }
  for (auto& t : running) t.join();
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  return p99(std::move(all));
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

// The peak resident size of this process so far, in KiB.
inline long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `command` through the shell as a child and answers its peak resident size in KiB (its
// own children's included); a failure ends the benchmark.
inline long launch(const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return usage.ru_maxrss;
}

// One side of a figure: the median time and the peak memory of whatever ran it.
struct Side {
  double ms = 0;
  long peak_kib = 0;
};

// The median of `runs` launches of `command` after one launch that is not counted (warm-up).
inline Side launched(int runs, const std::string& command) {
  launch(command);
  Side out;
  out.ms = median_ms(runs, [&] { out.peak_kib = std::max(out.peak_kib, launch(command)); });
  return out;
}

// `ours` and `ref` launched in turns after one launch each that is not counted, so a change of
// the machine's load falls on both alike; the median time and the peak memory of each.
inline std::pair<Side, Side> in_turns(int runs, const std::string& ours, const std::string& ref) {
  launch(ours);
  launch(ref);
  std::vector<double> times[2];
  Side sides[2];
  for (int i = 0; i < runs; ++i) {
    for (int side = 0; side < 2; ++side) {
      const auto t = std::chrono::steady_clock::now();
      sides[side].peak_kib = std::max(sides[side].peak_kib, launch(side == 0 ? ours : ref));
      times[side].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
  }
  for (int side = 0; side < 2; ++side) sides[side].ms = median(std::move(times[side]));
  return {sides[0], sides[1]};
}

// `ours` and `ref` called in turns in this process after one call each that is not counted; the
// median time of each, in ms.
inline std::pair<double, double> medians_in_turns(int runs, const std::function<void()>& ours,
                                                  const std::function<void()>& ref) {
  ours();
  ref();
  std::vector<double> times[2];
  for (int i = 0; i < runs; ++i) {
    for (int side = 0; side < 2; ++side) {
      const auto t = std::chrono::steady_clock::now();
      side == 0 ? ours() : ref();
      times[side].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
  }
  return {median(std::move(times[0])), median(std::move(times[1]))};
}

// One figure on one line: ours, the reference, the ratio (ours / reference; below 1 is ahead)
// and the peak memory of each side.
inline void figure(std::string_view what, std::string_view reference, Side ours, Side ref,
                   std::string_view unit = "ms") {
  fmt::print("{}: ours {:.2f} {}, reference ({}) {:.2f} {}, ratio {:.2f}, peak memory ours {:.1f} MiB, reference "
             "{:.1f} MiB\n",
             what, ours.ms, unit, reference, ref.ms, unit, ours.ms / ref.ms, ours.peak_kib / 1024.0,
             ref.peak_kib / 1024.0);
  std::fflush(stdout);
}

}  // namespace quorvella_bench
