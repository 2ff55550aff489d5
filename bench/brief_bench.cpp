// Following every Brief of an account at once: 200 films of the account, each with a 20 KB Brief
// on disk and 50 versions. `follow_all` when nothing changed (every file read, hashed and
// compared) and when every file was edited outside the program (each recorded as a version),
// against reading and hashing the same 200 files alone; beside each, the longest wait of a
// caller trying to take the Brief lock while it runs.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/context/follow.hpp"
#include "core/context/versions.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"
#include "core/sync/origin.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace context = quorvella_core::context;
namespace store = quorvella_core::store;
namespace origin = quorvella_core::sync;

namespace {

constexpr int films = 200;
constexpr int versions = 50;
constexpr std::size_t brief_bytes = 20 * 1024;
constexpr int runs = 5;

// A 20 KB Brief of words, different for every film and version.
std::string brief(int film, int version) {
  static const char* words[] = {"harbour", "night", "lamp", "wave", "keeper", "storm", "rope", "gull", "tide", "fog"};
  std::mt19937 random(static_cast<unsigned>(film * 1000 + version));
  std::string out = fmt::format("# Film {} — version {}\n\n", film, version);
  while (out.size() < brief_bytes) {
    out += words[random() % 10];
    out += random() % 12 == 0 ? ".\n" : " ";
  }
  return out;
}

std::string film_id(int i) { return fmt::format("prj_{:04d}", i); }

std::string seed(const fs::path& root) {
  std::string sql = "INSERT INTO settings (key, value) VALUES ('user_id', 'acc');\n";
  for (int i = 0; i < films; ++i) {
    const fs::path dir = root / film_id(i);
    sql += fmt::format(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) VALUES ('{0}', 'Film "
        "{1}', 'film-{1}', '{2}', '{3}', '2026-01-01T00:00:00.000Z', 'acc');\n",
        film_id(i), i, dir.string(), (dir / "context.md").string());
  }
  return sql;
}

// The longest time a caller waits for the Brief lock while `work` runs.
double longest_lock_wait_ms(const std::function<void()>& work) {
  std::atomic<bool> stop = false;
  double longest = 0;
  std::thread prober([&] {
    while (!stop) {
      const auto t0 = std::chrono::steady_clock::now();
      { auto held = context::BRIEF.locked(); }
      longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::yield();
    }
  });
  work();
  stop = true;
  prober.join();
  return longest;
}

}  // namespace

int main() {
  qb::Scratch scratch("brief");
  auto db = qb::seeded_db(scratch.path() / "brief.db", seed(scratch.path()));
  origin::detail::SlotGuard as_you(origin::detail::thread_origin(), origin::you);
  std::vector<fs::path> files;
  for (int i = 0; i < films; ++i) {
    fs::create_directories(scratch.path() / film_id(i));
    for (int v = 1; v <= versions; ++v) {
      qb::checked([&] { return context::record_version(db, film_id(i), brief(i, v), "Bench", std::nullopt, std::nullopt); });
    }
    files.push_back(scratch.path() / film_id(i) / "context.md");
    std::ofstream(files.back(), std::ios::binary) << brief(i, versions);
  }
  // The first pass stores the agreements; from then on nothing changed.
  context::follow_all(db, "acc");

  std::size_t hashed = 0;
  const qb::Side alone{qb::median_ms(runs, [&] {
                         for (const auto& f : files) {
                           auto bytes = qb::checked([&] { return store::read_file(f); });
                           hashed += store::hash(std::span<const std::byte>(bytes)).size();
                         }
                       }),
                       qb::peak_kib()};
  double steady_wait = 0;
  const qb::Side steady{qb::median_ms(runs, [&] {
                          steady_wait = std::max(steady_wait, longest_lock_wait_ms([&] { context::follow_all(db, "acc"); }));
                        }),
                        qb::peak_kib()};

  // Every file edited outside the program: each pass records one version per film.
  int round = 0;
  double edited_wait = 0;
  std::vector<double> edited_times;
  for (int r = 0; r < runs; ++r) {
    ++round;
    for (int i = 0; i < films; ++i) std::ofstream(files[i], std::ios::binary) << brief(i, versions + round);
    edited_times.push_back(qb::median_ms(1, [&] {
      edited_wait = std::max(edited_wait, longest_lock_wait_ms([&] { context::follow_all(db, "acc"); }));
    }));
  }
  std::sort(edited_times.begin(), edited_times.end());
  // The hold itself: each film followed alone, as `follow_all` does one after another.
  auto longest_follow_ms = [&](bool edit) {
    double longest = 0;
    ++round;
    for (int i = 0; i < films; ++i) {
      if (edit) std::ofstream(files[i], std::ios::binary) << brief(i, versions + round);
      const auto t0 = std::chrono::steady_clock::now();
      qb::checked([&] { return context::follow(db, film_id(i)); });
      longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return longest;
  };
  const double steady_hold = longest_follow_ms(false);
  const double edited_hold = longest_follow_ms(true);
  const qb::Side edited{edited_times[edited_times.size() / 2], qb::peak_kib()};
  const std::int64_t recorded = qb::checked([&] {
    return db.conn()->query_value<std::int64_t>("SELECT count(*) FROM brief_versions");
  });

  qb::figure(fmt::format("follow_all of {} films ({} KB Briefs, {} versions), nothing changed", films,
                         brief_bytes / 1024, versions),
             "reading and hashing the 200 files", steady, alone);
  qb::figure(fmt::format("follow_all of {} films, every file edited outside", films), "reading and hashing the 200 files",
             edited, alone);
  fmt::print("longest hold of the Brief lock (one film): nothing changed {:.3f} ms, edited {:.3f} ms\n", steady_hold,
             edited_hold);
  fmt::print("longest wait for the Brief lock while follow_all runs: nothing changed {:.3f} ms, every file edited "
             "{:.3f} ms\n",
             steady_wait, edited_wait);
  fmt::print("versions stored at the end: {} (expected {})\n", recorded, films * (versions + runs + 1));
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  fmt::print("machine load (1, 5, 15 min): {:.1f} {:.1f} {:.1f} on {} processors\n", load[0], load[1], load[2],
             std::thread::hardware_concurrency());
  return hashed == 0;
}
