// The process's own costs, in one run:
// - a log call from 8 threads at once: the p99 of our queued logger (daily file and standard
//   output) against spdlog's synchronous daily file sink, with the same lines;
// - quitting with a page that answers at once: `begin_quit` to the end of the shell's run on a
//   real window, p50 and p99, against the page's 600 ms bound.
// Run from the release build under a display (xvfb-run -a).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "app/platform/gtk_shell.hpp"
#include "app/startup/core.hpp"
#include "app/startup/quit.hpp"
#include "bench/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int threads = 8;
constexpr int lines_per_thread = 20000;
constexpr int quits = 20;

double percentile_us(std::vector<double> all, double p) {
  std::sort(all.begin(), all.end());
  return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))];
}

// Each thread logs its lines and times every call; answers all the times in microseconds.
std::vector<double> time_calls(const std::function<void(int, int)>& log_line) {
  std::vector<std::vector<double>> per(threads);
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      per[t].reserve(lines_per_thread);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < lines_per_thread; ++i) {
        const auto start = clock_type::now();
        log_line(t, i);
        per[t].push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
      }
    });
  }
  go = true;
  for (auto& th : pool) th.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// From `begin_quit` to the end of the run, the page's "flushed" arriving on the main loop at once.
double quit_ms() {
  quorvella_app::platform::ShellConfig config;
  config.app_id = "com.quorvella.bench";
  config.title = "Quorvella";
  auto hub = std::make_shared<quorvella_core::hub::Hub>();
  std::atomic<bool> flag{false};
  clock_type::time_point asked;
  config.setup = [&](quorvella_app::platform::GtkShell& shell) {
    shell.state().manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{hub}));
    shell.post([&] {
      asked = clock_type::now();
      quorvella_app::startup::begin_quit(shell, flag, quorvella_app::flush_wait);
      shell.post([&] { quorvella_app::startup::flushed(shell, flag); });
    });
  };
  quorvella_app::platform::GtkShell shell(std::move(config));
  shell.run();
  return std::chrono::duration<double, std::milli>(clock_type::now() - asked).count();
}

}  // namespace

int main() {
  const quorvella_bench::Scratch scratch("process");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir / "reference");
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);
  const std::string text = "run 0123456789abcdef finished: 4 pictures, 1920x1080, 3.2 s";

  auto daily = std::make_shared<spdlog::sinks::daily_file_sink_mt>((dir / "reference" / "quorvella.log").string(), 0, 0,
                                                                   false, 14);
  spdlog::logger reference("reference", daily);
  const auto theirs = time_calls([&](int t, int i) { reference.info("thread {} line {}: {}", t, i, text); });
  reference.flush();

  // Our standard output sink would flood the report; its lines go nowhere while timed.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  quorvella_app::start_logging();
  const auto ours = time_calls([&](int t, int i) { spdlog::info("thread {} line {}: {}", t, i, text); });
  quorvella_app::end_logging();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);

  const double ours_p99 = percentile_us(ours, 0.99);
  const double theirs_p99 = percentile_us(theirs, 0.99);
  std::printf("log call p99, %d threads x %d lines: ours %.2f us (p50 %.2f), spdlog synchronous daily sink %.2f us "
              "(p50 %.2f), ratio %.3f; load %s\n",
              threads, lines_per_thread, ours_p99, percentile_us(ours, 0.5), theirs_p99, percentile_us(theirs, 0.5),
              ours_p99 / theirs_p99, load().c_str());

  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::printf("quit: no display, skipped (run under xvfb-run -a)\n");
  } else {
    std::vector<double> times;
    for (int i = 0; i < quits; ++i) times.push_back(quit_ms());
    std::sort(times.begin(), times.end());
    const double p50 = times[times.size() / 2];
    const double p99 = times.back();
    std::printf("begin_quit to exit, page answering at once, %d runs: p50 %.2f ms, p99 (worst) %.2f ms, bound %lld ms, "
                "p99/bound %.4f; load %s\n",
                quits, p50, p99, static_cast<long long>(quorvella_app::flush_wait.count()),
                p99 / static_cast<double>(quorvella_app::flush_wait.count()), load().c_str());
  }
  return 0;
}
