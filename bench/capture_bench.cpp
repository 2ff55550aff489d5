// What change capture costs: 100,000 inserts and then 100,000 updates of a synced table, in
// units of work of 1,000 rows, with the capture triggers and without them; the ratios follow
// the table.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "core/db/db.hpp"
#include "core/open/open.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/origin.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
namespace sync = quorvella_core::sync;
using quorvella_core::Result;

constexpr int rows = 100'000;
// Must divide `rows` evenly, since the inner loop in `in_units` runs a full unit without checking
// against `rows`. Here that makes 100 units; with 1,500 rows the second unit would run on to row
// 1,999.
constexpr int unit_rows = 1'000;

// Turns a failed result into an exception, so a run that could not do its writes ends the
// benchmark instead of being timed.
void must(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().to_string());
}

// A new database with one film, with or without the triggers.
db::Db fresh(bool capture) {
  // The process id keeps two benchmarks running at once out of each other's files. `main` builds
  // the same path again to delete it, so the two must change together.
  const fs::path dir = fs::temp_directory_path() / ("quorvella-capture-bench-" + std::to_string(::getpid()));
  // Every call in one process uses the same directory, so the database of the previous iteration
  // goes here and each run starts from an empty one.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened = quorvella_core::open::open_account(dir / "quorvella.db");
  if (!opened) throw std::runtime_error(opened.error().to_string());
  db::Db d = std::move(opened).value();
  // Every scene that `insert` writes names this film as its `project_id`.
  must(sync::as_origin(sync::pull, [&] {
    return d.conn()->exec(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at) "
        "VALUES ('prj_a', 'A', 'a', '/films/a', '/films/a/context.md', '2024-01-01T00:00:00Z')");
  }));
  if (!capture) must(sync::drop_triggers(*d.conn()));
  return d;
}

// `write(connection, i)` for every row, 1,000 rows to a unit of work, under "you".
template <class F>
void in_units(const db::Db& d, F write) {
  sync::as_origin(sync::you, [&] {
    for (int start = 0; start < rows; start += unit_rows) {
      must(d.atomic([&](db::Tx& tx) -> Result<void> {
        for (int i = start; i < start + unit_rows; ++i) {
          // The first failed write leaves the lambda with its error, which `must` then throws; the
          // units after it are not tried.
          BOOST_OUTCOME_TRY(write(tx.connection(), i));
        }
        return quorvella_core::success();
      }));
    }
  });
}

// The id and code follow from `i` alone: row 7 is `scn_7` with code `S7`. That lets `update` find
// the same row without a lookup.
Result<void> insert(const db::Connection& c, int i) {
  auto r = c.execute(
      "INSERT INTO scenes (id, project_id, code, title, created_at, updated_at) "
      "VALUES (?1, 'prj_a', ?2, 'A scene', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
      "scn_" + std::to_string(i), "S" + std::to_string(i));
  if (!r) return r.error();
  return quorvella_core::success();
}

// Each title differs from the seeded 'A scene', so every statement changes a value. An UPDATE that
// matches no row is not an error in SQL, so the rows have to be there first.
Result<void> update(const db::Connection& c, int i) {
  auto r = c.execute("UPDATE scenes SET title = ?1, updated_at = '2024-01-02T00:00:00Z' WHERE id = ?2",
                     "Scene " + std::to_string(i), "scn_" + std::to_string(i));
  if (!r) return r.error();
  return quorvella_core::success();
}

// The fastest run of each benchmark, in milliseconds.
std::map<std::string, double>& best() {
  // Lives for the whole process, since the benchmarks fill it and `main` reads it after they have
  // finished. The keys are built in `timed`, such as "inserts with" and "updates without".
  static std::map<std::string, double> b;
  return b;
}

void note(const std::string& name, std::chrono::steady_clock::duration took) {
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  // `emplace` leaves an existing entry alone, so a later time replaces it only when lower: after
  // 900, 850 and 870 ms the entry is 850.
  auto [it, added] = best().emplace(name, ms);
  if (!added && ms < it->second) it->second = ms;
}

// Times `write` over every row of a fresh database; `updating` seeds the rows first, under
// "pull" so that the outbox starts empty.
template <class F>
void timed(benchmark::State& state, const std::string& what, bool updating, F write) {
  const bool capture = state.range(0) != 0;
  for (auto _ : state) {
    // Opening the database and seeding it take place with the library's timer stopped, so its
    // table counts the writes and not the preparation.
    state.PauseTiming();
    db::Db d = fresh(capture);
    if (updating) sync::as_origin(sync::pull, [&] { in_units(d, insert); });
    state.ResumeTiming();
    // A second clock beside the library's own, because the closing ratios use the fastest
    // iteration and not the mean.
    const auto start = std::chrono::steady_clock::now();
    in_units(d, write);
    note(what + (capture ? " with" : " without"), std::chrono::steady_clock::now() - start);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void inserts(benchmark::State& state) { timed(state, "inserts", false, insert); }
void updates(benchmark::State& state) { timed(state, "updates", true, update); }
// Argument 0 runs without the triggers and 1 with them. The iteration count is fixed at three
// because each one needs a new database, and real time is used so that waiting on the disk counts
// as well as CPU.
BENCHMARK(inserts)->ArgName("capture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(updates)->ArgName("capture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const long peak = quorvella_bench::peak_kib();
  std::printf("goal: inserts at most 2.0x, updates at most 2.5x\n");
  for (const char* what : {"inserts", "updates"}) {
    auto with = best().find(std::string(what) + " with");
    auto without = best().find(std::string(what) + " without");
    // A benchmark filter on the command line can leave one side of a pair without a run; such a
    // pair is passed over, as there is nothing to compare.
    if (with == best().end() || without == best().end()) continue;
    quorvella_bench::figure(fmt::format("100,000 {} into scenes, 1,000 a unit, captured", what),
                            "the same writes with no triggers", {with->second, peak}, {without->second, peak});
  }
  fs::remove_all(fs::temp_directory_path() / ("quorvella-capture-bench-" + std::to_string(::getpid())));
}
