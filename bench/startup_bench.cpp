// Start-up as a person meets it, in whole processes under one X display (run it under
// `xvfb-run -a`): from the moment a process is started to the first frame painted with the
// page's first screen, against the smallest window of the same kind (bench/startup_reference: a
// GTK window whose WebKitWebView loads about:blank, timed to the first frame after its load).
// Medians of 10 runs each, after one warm-up, with 0 and with 1,000 films in the data folder.
// Goal: under 1 s, at most 1.5 times the reference.
//
// Both sides wait for two animation frames after what they show is in the document (the second
// runs once the first is painted) and write that moment of the monotonic clock to a file; the
// start is taken just before the process is spawned. With no account on this computer the
// page's first screen is its sign-in screen, so that is what is timed.
//
// Modes of this program: none (the benchmark), "seed HOME N" (a home with N films), "app HOME
// REPORT" (the program itself in that home, with a probe on its main loop), "loaded" (ends at
// once, for the time its libraries take to load).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/assets/embedded.hpp"
#include "app/startup/main.hpp"
#include "app/state/init.hpp"
#include "app/version.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/account/cloud.hpp"
#include "core/api/films.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_view.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace qb = quorvella_bench;

constexpr int runs = 10;

// The program's surroundings in `home`: its folders, no keyring (no session bus answers) and a
// run-time folder of its own, so no other copy on this computer is handed the start.
void live_in(const fs::path& home) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
}

int seed(const fs::path& home, int films) {
  live_in(home);
  quorvella_core::runtime::Runtime rt(1, 4);
  auto built = quorvella_app::state::init(
      rt,
      quorvella_app::state::folders(home / "data" / quorvella_app::app_id, home,
                                    quorvella_core::account::CloudConfig::from_env(quorvella_app::version).env),
      [](const fs::path&) { return std::nullopt; }, quorvella_core::account::CloudConfig::from_env(quorvella_app::version));
  if (!built) {
    std::fprintf(stderr, "init failed: %s\n", built.error().c_str());
    return 3;
  }
  for (int i = 0; i < films; ++i) {
    auto film = quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
      return quorvella_core::api::create_project(built.value().core, fmt::format("Film {:04}", i));
    });
    if (!film) {
      std::fprintf(stderr, "film %d: %s\n", i, film.error().text.c_str());
      return 4;
    }
  }
  return 0;
}

// ---- the program with its probe ----

struct Probe {
  std::string report;
  gint64 deadline = 0;
  bool busy = false;
  bool done = false;
};

// Waits until the page shows a screen, then for the frame that paints it.
constexpr const char* shown = R"js(
  const gate = await new Promise((resolve) => {
    const look = () => {
      const g = document.querySelector("[data-gate]");
      if (g && g.dataset.gate !== "empty") resolve(g.dataset.gate); else setTimeout(look, 1);
    };
    look();
  });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return gate;)js";

using quorvella_test::program_view;

void finish(Probe* p, const std::string& line) {
  p->done = true;
  if (FILE* out = std::fopen(p->report.c_str(), "w")) {
    std::fputs(line.c_str(), out);
    std::fclose(out);
  }
  if (GApplication* app = g_application_get_default()) {
    g_action_group_activate_action(G_ACTION_GROUP(app), "own-quit", nullptr);
  }
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const gint64 at = g_get_monotonic_time();
  p->busy = false;
  if (v != nullptr) {
    char* gate = jsc_value_to_string(v);
    finish(p, fmt::format("{} {}\n", at, gate != nullptr ? gate : "?"));
    g_free(gate);
    g_object_unref(v);
  }
  // A script cut off by a navigation is asked again on the new document.
  if (error != nullptr) g_error_free(error);
}

gboolean probe(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (p->done) return G_SOURCE_REMOVE;
  if (g_get_monotonic_time() > p->deadline) {
    finish(p, "timed out\n");
    return G_SOURCE_REMOVE;
  }
  if (p->busy) return G_SOURCE_CONTINUE;
  WebKitWebView* view = program_view();
  if (view == nullptr || webkit_web_view_is_loading(view) || webkit_web_view_get_uri(view) == nullptr) {
    return G_SOURCE_CONTINUE;
  }
  p->busy = true;
  webkit_web_view_call_async_javascript_function(view, shown, -1, nullptr, nullptr, nullptr, nullptr, on_shown, p);
  return G_SOURCE_CONTINUE;
}

int app(const fs::path& home, const std::string& report) {
  live_in(home);
  Probe p;
  p.report = report;
  p.deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  g_timeout_add(2, probe, &p);
  char name[] = "quorvella";
  char* argv[] = {name, nullptr};
  return quorvella_app::main(1, argv, quorvella_app::assets::embedded());
}

// ---- the benchmark ----

struct Run {
  double ms = 0;
  long peak_kib = 0;
};

// A process run to its end: when it was started (just before), how it ended, what it used.
struct Ended {
  std::chrono::steady_clock::time_point started;
  int status = 0;
  rusage usage{};
};

// Starts `args` and waits for its end; `quiet` drops its output.
Ended run_to_end(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  Ended out;
  out.started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("couldn't start " + args[0]);
  ::wait4(pid, &out.status, 0, &out.usage);
  return out;
}

// Starts `args` as a process and answers the time from just before its start to the moment
// it wrote to `report`, and its peak resident size (the web view's own processes not counted).
Run timed(std::vector<std::string> args, const fs::path& report, const std::string& expect) {
  fs::remove(report);
  const Ended ended = run_to_end(args, false);
  std::ifstream in(report);
  long long at = 0;
  std::string what;
  in >> at >> what;
  const int status = ended.status;
  if (!in || what != expect || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} answered '{} {}', status {}", args[0], at, what, status));
  }
  const auto start_us = std::chrono::duration_cast<std::chrono::microseconds>(ended.started.time_since_epoch()).count();
  return Run{static_cast<double>(at - start_us) / 1000.0, ended.usage.ru_maxrss};
}

// The time from just before `args` is started to its end, its output dropped: with an argument
// that ends the process at the top of its main, what loading its libraries costs.
double loaded(std::vector<std::string> args) {
  const Ended ended = run_to_end(std::move(args), true);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ended.started).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int bench() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench needs a display: run it under xvfb-run -a\n");
    return 2;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string reference = quorvella_test::paths::startup_reference;
  qb::Scratch scratch("startup");
  for (const int films : {0, 1000}) {
    const fs::path home = scratch.path() / fmt::format("home{}", films);
    const fs::path report = scratch.path() / "painted.txt";
    fs::create_directories(home);
    const std::string count = std::to_string(films);
    qb::launch(fmt::format("'{}' seed '{}' {}", self, home.string(), count));
    const std::vector<std::string> ours = {self, "app", home.string(), report.string()};
    const std::vector<std::string> theirs = {reference, report.string()};
    // One of each first, so both meet warm file caches; then turn about, so load hits both alike.
    timed(ours, report, "sign-in");
    timed(theirs, report, "blank");
    std::vector<double> a, b;
    long peak_a = 0, peak_b = 0;
    for (int i = 0; i < runs; ++i) {
      const Run x = timed(ours, report, "sign-in");
      const Run y = timed(theirs, report, "blank");
      a.push_back(x.ms);
      b.push_back(y.ms);
      peak_a = std::max(peak_a, x.peak_kib);
      peak_b = std::max(peak_b, y.peak_kib);
    }
    qb::figure(fmt::format("start to the first screen painted (the sign-in screen), {} films", films),
               "a GTK window whose web view loads about:blank, to its first frame", {median(a), peak_a},
               {median(b), peak_b});
    fmt::print("  ours: {:.0f} to {:.0f} ms; reference: {:.0f} to {:.0f} ms\n", *std::min_element(a.begin(), a.end()),
               *std::max_element(a.begin(), a.end()), *std::min_element(b.begin(), b.end()),
               *std::max_element(b.begin(), b.end()));
  }
  // Both binaries started and ended at the top of their main (the reference without its one
  // argument): the part of the start that is the loading of each one's libraries.
  {
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
      a.push_back(loaded({self, "loaded"}));
      b.push_back(loaded({reference}));
    }
    fmt::print("start to the top of main (libraries loaded): ours {:.0f} ms, reference {:.0f} ms\n", median(a),
               median(b));
  }
  std::ifstream load("/proc/loadavg");
  std::string avg;
  std::getline(load, avg);
  fmt::print("load average: {}\n", avg);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "loaded") return 0;
    if (args.size() == 3 && args[0] == "seed") return seed(args[1], std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "app") return app(args[1], args[2]);
    return bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
  }
}
