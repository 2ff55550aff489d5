// The page's commands through the dispatcher against the same façade calls made directly, in one
// run: 10,000 `project_access` (a read) and 10,000 `rename_project` (a write) from 8 threads each
// way. The figure is the dispatcher's cost per call (matching, decoding, the hand-over to the
// blocking pool, the answer), goal at most 1.2 times the direct read. Beside it, the name lookup
// of the table against a std::unordered_map of the same names. The read also runs as a bare job on
// the blocking pool, the two thread hand-overs that every call pays, to tell them from the
// dispatcher's own cost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/resource.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/commands/dispatch.hpp"
#include "app/commands/table.hpp"
#include "app/startup/core.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/writer_waits.hpp"
#include "core/api/films.hpp"
#include "core/open/open.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "core/variants/pool.hpp"

namespace {

namespace api = quorvella_core::api;
namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;
namespace qb = quorvella_bench;
namespace json = boost::json;

constexpr int calls = 10000;
constexpr int threads = 8;

struct Timed {
  std::vector<double> each;  // ms per call, as its caller waits for it
  double wall_ms = 0;
  double cpu_ms = 0;       // the whole process's, so pool threads count too
  long switches = 0;       // context switches of the process
};

struct Usage {
  double cpu_ms;
  long switches;
};

Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3,
          u.ru_nvcsw + u.ru_nivcsw};
}

template <class F>
Timed timed(F one) {
  Timed out;
  out.each.resize(calls);
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const Usage before = usage();
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int i = next++; i < calls; i = next++) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!one(i)) ++failed;
        out.each[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      }
    });
  }
  for (auto& t : running) t.join();
  out.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  const Usage after = usage();
  out.cpu_ms = after.cpu_ms - before.cpu_ms;
  out.switches = after.switches - before.switches;
  if (failed.load() != 0) {
    std::fprintf(stderr, "failed: %d calls\n", failed.load());
    std::exit(1);
  }
  return out;
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * q)];
}

struct Reference {
  const char* brief = "direct";
  const char* named = "the same api:: calls on 8 threads";
};

void report(const char* what, const Timed& ours, const Timed& ref, Reference reference = {}) {
  const double ours_p50 = at(ours.each, 0.5), ref_p50 = at(ref.each, 0.5);
  const double ours_p99 = at(ours.each, 0.99), ref_p99 = at(ref.each, 0.99);
  fmt::print("{}: dispatcher p50 {:.3f} ms p99 {:.3f} ms, {:.0f} calls/s; {} p50 {:.3f} ms p99 {:.3f} ms, {:.0f} "
             "calls/s; overhead p50 {:.3f} ms p99 {:.3f} ms\n",
             what, ours_p50, ours_p99, calls / ours.wall_ms * 1000, reference.brief, ref_p50, ref_p99, calls / ref.wall_ms * 1000,
             ours_p50 - ref_p50, ours_p99 - ref_p99);
  // CPU against wall tells a serial run from a parallel one; the switches count the hand-overs.
  fmt::print("{}: dispatcher cpu {:.0f} ms, {} context switches; {} cpu {:.0f} ms, {} context switches\n", what,
             ours.cpu_ms, ours.switches, reference.brief, ref.cpu_ms, ref.switches);
  qb::figure(fmt::format("{} x{} from {} threads, wall", what, calls, threads), reference.named,
             {ours.wall_ms, qb::peak_kib()}, {ref.wall_ms, qb::peak_kib()});
}

// One call through the dispatcher, waited for.
bool through(commands::Dispatcher& d, std::string_view name, const json::value& payload) {
  std::promise<bool> done;
  auto got = done.get_future();
  d.invoke(name, payload, platform::PageCallback([&done](bool ok, std::string) { done.set_value(ok); }));
  return got.get();
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The longest a write of one settings row waits, from asking for the writer to its commit, while
// `during` runs (the reads beside it hold the writer for their settings), or alone for as long.
template <class F>
double longest_write_ms(const quorvella_core::db::Db& db, F during) {
  qb::WriterWaits probe(db, [i = 0](const quorvella_core::db::Connection& w) mutable {
    if (!w.execute("INSERT INTO settings (key, value) VALUES ('bench_write', ?1) ON CONFLICT(key) DO UPDATE SET "
                   "value = excluded.value",
                   std::to_string(i++))) {
      std::fprintf(stderr, "a write failed\n");
      std::exit(1);
    }
  });
  return probe.during(during);
}

}  // namespace

int main() {
  qb::Scratch scratch("commands");
  auto opened = quorvella_core::open::open_account(scratch.path() / "quorvella.db");
  if (!opened) return 1;
  const quorvella_core::db::Db db = opened.value();
  quorvella_core::runtime::Runtime rt;
  quorvella_core::runs::Runner runner(db, {}, rt.executor(), rt.blocking());
  auto core = std::make_shared<const api::Core>(api::Core{db, quorvella_core::hub::Hub(), runner, nullptr,
                                                          scratch.path() / "films", quorvella_core::variants::start(db, 0),
                                                          false, nullptr, nullptr, &rt});
  const std::string film = quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
    auto p = api::create_project(*core, "Bench Film");
    if (!p) std::exit(1);
    return p.value().id;
  });
  platform::State state;
  std::shared_ptr<quorvella_core::runtime::Runtime> shared_rt(std::shared_ptr<void>(), &rt);
  state.manage(std::make_shared<quorvella_app::Core>(
      quorvella_app::Core{std::make_shared<quorvella_core::hub::Hub>(core->hub), core, shared_rt}));
  commands::Dispatcher d(rt, [&] { return &state; }, commands::Services{});

  fmt::print("machine load before: {}\n", load());
  const json::value access = json::object{{"projectId", film}};
  // Warm both paths once.
  for (int i = 0; i < 200; ++i) {
    through(d, "project_access", access);
    (void)api::project_access(*core, film);
  }
  const Timed read_ours = timed([&](int) { return through(d, "project_access", access); });
  const Timed read_ref = timed([&](int) { return static_cast<bool>(api::project_access(*core, film)); });
  report("project_access", read_ours, read_ref);
  // The floor of any call that runs off its caller's thread: the same read as a bare job on the
  // blocking pool, answered through a promise like the dispatcher's calls.
  const Timed read_pool = timed([&](int) {
    std::promise<bool> done;
    auto got = done.get_future();
    rt.blocking().submit([&] { done.set_value(static_cast<bool>(api::project_access(*core, film))); });
    return got.get();
  });
  report("project_access", read_ours, read_pool, {"bare pool jobs", "the same api:: calls as bare pool jobs from 8 threads"});
  const double write_during = longest_write_ms(
      db, [&] { (void)timed([&](int) { return static_cast<bool>(api::project_access(*core, film)); }); });
  const double write_alone = longest_write_ms(
      db, [&] { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(read_ref.wall_ms)); });
  qb::figure("longest wait of a write during the direct project_access calls", "the same writes alone",
             {write_during, qb::peak_kib()}, {write_alone, qb::peak_kib()});

  const Timed write_ours = timed([&](int i) {
    return through(d, "rename_project", json::object{{"projectId", film}, {"name", fmt::format("Dispatched {}", i)}});
  });
  const Timed write_ref = timed([&](int i) {
    return quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
      return static_cast<bool>(api::rename_project(*core, film, fmt::format("Direct {}", i)));
    });
  });
  report("rename_project", write_ours, write_ref);
  // The same floor for the write: every call hands the writer to a pool thread and back, so
  // the writer's lock passes between sleeping threads instead of staying with a running one.
  const Timed write_pool = timed([&](int i) {
    std::promise<bool> done;
    auto got = done.get_future();
    rt.blocking().submit([&, i] {
      done.set_value(quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
        return static_cast<bool>(api::rename_project(*core, film, fmt::format("Pooled {}", i)));
      }));
    });
    return got.get();
  });
  report("rename_project", write_ours, write_pool, {"bare pool jobs", "the same api:: calls as bare pool jobs from 8 threads"});

  // The lookup: every name, and as many near misses, against a hash map of the same names.
  std::vector<std::string> names;
  std::unordered_map<std::string_view, const commands::Row*> map;
  for (const auto& r : commands::page_rows()) {
    names.emplace_back(r.name);
    names.push_back(std::string(r.name) + "x");
    map.emplace(r.name, &r);
  }
  const auto& table = commands::Table::page();
  constexpr int rounds = 2000;
  std::size_t hits = 0;
  const double ours = qb::median_ms(5, [&] {
    for (int r = 0; r < rounds; ++r) {
      for (const auto& n : names) hits += table.row(n) != nullptr;
    }
  });
  const double ref = qb::median_ms(5, [&] {
    for (int r = 0; r < rounds; ++r) {
      for (const auto& n : names) hits += map.find(n) != map.end();
    }
  });
  const double per = 1e6 / (rounds * static_cast<double>(names.size()));
  qb::figure(fmt::format("name lookup, {} names and near misses (ns each)", names.size()), "std::unordered_map",
             {ours * per, qb::peak_kib()}, {ref * per, qb::peak_kib()}, "ns");
  fmt::print("machine load after: {} ({} hits)\n", load(), hits);
  return 0;
}
