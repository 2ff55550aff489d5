// The film export and the start-up sweep.
// 1. `export_project` of a film of 1,000 pictures (1 MiB each, 1 GiB in all) and 50,000 rows,
//    then `sync`, against `cp -r` of its media folder, then `sync`; both as whole processes.
//    Then the same export against itself copying one file at a time, in turns; and, when
//    QUORVELLA_BENCH_BEFORE names another build of this benchmark, against that build's export.
// 2. The per-film sweep over 50 films of 2,000 files each, against
//    `find <films> -type f -printf '%C@ %T@ %f\n'` over the same tree, as entries per second of
//    whole processes; and how many films one 250 ms budget covers.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/blobs/export_project.hpp"
#include "core/db/time.hpp"
#include "core/open/open.hpp"
#include "core/sweep/sweep.hpp"
#include "tests/support/await.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace sweep = quorvella_core::sweep;
namespace ex = quorvella_core::blobs::film_export;

namespace {

// Shared by the seeded rows, the files written to disk and the count that `export_mode` insists
// on.
constexpr int pictures = 1000;
constexpr int films = 50;
constexpr int files_per_film = 2000;

std::string film_sql(const fs::path& folder) {
  // Canvas nodes fill the film up to 50,000 rows. One project, one scene, 20 runs, 1,000 images
  // and one canvas make 1,023, which leaves 48,977 nodes.
  const int nodes = 50'000 - (1 + 1 + 20 + pictures + 1);
  // Images are spread 50 to a run, so the 1,000 of them need exactly the 20 runs: image 123
  // belongs to run_2 with index 23. Each hash is the image number as 64 hex digits, the same form
  // `main` uses for file names, so rows and files meet. Nodes lie on a grid 100 wide: node 250 is
  // at x 15,000, y 400.
  return fmt::format(R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_a', 'Night Shoot', 'a', '{0}', '{0}/context.md', 'x');
INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_a', 'prj_a', 'S01', 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT 'run_' || i, 'prj_a', 'm', 'a prompt of some length for run ' || i, '{{}}', 'done', 'user', 'x', 'x', 'scn_a' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, created_at, scene_id)
SELECT 'img' || i, 'run_' || (i / 50), 'prj_a', i % 50, 1024, 768, printf('%064x', i), 'png', 'x', 'scn_a' FROM n;
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_a', 'prj_a', 'scn_a', 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO canvas_nodes (id, canvas_id, kind, x, y, w, h, z, created_at, updated_at)
SELECT 'grp' || i, 'cnv_a', 'group', i % 100 * 300, i / 100 * 200, 280, 180, i, 'x', 'x' FROM n;
COMMIT;
)sql",
                     folder.string(), pictures - 1, nodes - 1);
}

// One export in a process of its own. `at_once` is the only thing that differs between the
// "export" and "export-in-turn" modes.
int export_mode(const fs::path& db_file, const fs::path& chosen, std::size_t at_once) {
  auto db = quorvella_core::open::open_account(db_file);
  if (!db) return 1;
  quorvella_core::runtime::Runtime rt{2};
  auto done = quorvella_test::await(rt.executor(),
                                    ex::export_project(db.value(), rt.blocking(), nullptr, "prj_a", chosen, at_once));
  // Success alone is not enough: the export must also report all 1,000 files, or the process exits
  // with 1 and the timing would stand for less work.
  if (!done || done.value().files != static_cast<std::uint64_t>(pictures)) {
    fmt::print(stderr, "export: {}\n", done ? fmt::format("{} files", done.value().files) : done.error().to_string());
    return 1;
  }
  return 0;
}

// Names every file of a generated film: 1,000 .png and 1,000 .webp, both numbered from 0. One set
// serves all the films because they all hold the same names.
sweep::Keep keep_all() {
  sweep::Keep keep;
  for (int i = 0; i < files_per_film / 2; ++i) {
    keep.names.insert(fmt::format("{:064x}.png", i));
    keep.names.insert(fmt::format("{:064x}.webp", i));
    keep.picture_hashes.insert(fmt::format("{:064x}", i));
    keep.all_hashes.insert(fmt::format("{:064x}", i));
  }
  return keep;
}

int sweep_mode(const fs::path& root) {
  const sweep::Keep keep = keep_all();
  sweep::Swept report;
  const quorvella_core::db::Instant now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // An hour ahead, so the time budget plays no part when the full scan is measured.
  const auto never = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (int f = 0; f < films; ++f)
    if (!sweep::project(root / fmt::format("film{}", f), keep, now, never, report)) return 1;
  // Every file is in the keep set, so the sweep should report nothing unused. Any other count
  // means that the set and the tree no longer agree.
  return report.unused_files == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The launched commands come back in here, so these words and the argument order must match the
  // command strings built below. The build named by QUORVELLA_BENCH_BEFORE is called with "export"
  // in the same way and has to accept it too.
  if (argc == 4 && std::string(argv[1]) == "export") return export_mode(argv[2], argv[3], ex::copies_at_once);
  if (argc == 4 && std::string(argv[1]) == "export-in-turn") return export_mode(argv[2], argv[3], 1);
  if (argc == 3 && std::string(argv[1]) == "sweep") return sweep_mode(argv[2]);
  const qb::Scratch scratch("export-sweep");
  // The one-minute load average. It is read as each figure is printed, after that figure's runs
  // have finished.
  auto load = [] {
    double avg[3] = {0, 0, 0};
    ::getloadavg(avg, 3);
    return fmt::format("{:.2f}", avg[0]);
  };
  std::printf("goals: export at most 1.5 of cp -r and sync; the sweep at least 0.5 of find's rate\n");

  {
    const fs::path film = scratch.path() / "film";
    fs::create_directories(film / "images");
    // Writes 1 MiB per picture under the name its row expects: picture 255 is 62 zeros followed by
    // ff.png.
    for (int i = 0; i < pictures; ++i)
      quorvella_bench::write_bytes(film / "images" / fmt::format("{:064x}.png", i), 1 << 20,
                                   static_cast<std::uint64_t>(i));
    // The database is seeded in an inner scope, so this process has let go of it before the
    // launched exports open the file.
    const fs::path db_file = scratch.path() / "quorvella.db";
    { auto db = qb::seeded_db(db_file, film_sql(film)); }
    const fs::path out = scratch.path() / "out";
    const fs::path copy = scratch.path() / "copy";
    // Flushes the gigabyte just written. Otherwise the first timed `sync` would pay for the setup
    // as well.
    qb::shell("sync");
    // Each launch starts from a new, empty folder. Removing the old one is inside the timed
    // command, and the `cp` command does the same, so both sides bear that cost. The `&&` chain
    // stops at the first step that fails.
    const std::string ours = fmt::format("rm -rf '{0}' && mkdir '{0}' && {1} && sync", out.string(),
                                         qb::self(fmt::format("export '{}' '{}'", db_file.string(), out.string())));
    const std::string cp = fmt::format("rm -rf '{0}' && mkdir '{0}' && cp -r '{1}' '{0}/' && sync", copy.string(),
                                       (film / "images").string());
    const qb::Side mine = qb::launched(3, ours);
    const qb::Side ref = qb::launched(3, cp);
    qb::figure(fmt::format("export of 1,000 pictures (1 GiB) and 50,000 rows, then sync (load {})", load()),
               "cp -r of the media folder, then sync", mine, ref);

    // The same export as another program: the copies one at a time, or another build's.
    const auto exported_by = [&](const std::string& program, const std::string& mode) {
      // Takes the program as a path, so the same command can run this build or another one.
      return fmt::format("rm -rf '{0}' && mkdir '{0}' && '{1}' {2} '{3}' '{0}' && sync", out.string(), program, mode,
                         db_file.string());
    };
    const std::string me = fs::read_symlink("/proc/self/exe").string();
    // The two modes alternate, so a drift in the machine's load falls on both.
    const auto [all, one] = qb::in_turns(5, exported_by(me, "export"), exported_by(me, "export-in-turn"));
    qb::figure(fmt::format("export, {} copies at once, then sync (load {})", ex::copies_at_once, load()),
               "the same export copying one file at a time, then sync", all, one);
    // Without the variable this comparison is simply left out.
    if (const char* before = std::getenv("QUORVELLA_BENCH_BEFORE")) {
      const auto [now, then] = qb::in_turns(5, exported_by(me, "export"), exported_by(before, "export"));
      qb::figure(fmt::format("export, then sync (load {})", load()), fmt::format("{}'s export, then sync", before),
                 now, then);
    }
    // Gives back the disk space of the source film and both copies before the second part builds
    // its tree.
    fs::remove_all(out);
    fs::remove_all(copy);
    fs::remove_all(film);
  }

  {
    const fs::path root = scratch.path() / "films";
    for (int f = 0; f < films; ++f) {
      const fs::path film = root / fmt::format("film{}", f);
      fs::create_directories(film / "images");
      fs::create_directories(film / "thumbs");
      // Creates the 2,000 names that `keep_all` lists, half as pictures and half as thumbs. The
      // files stay empty, because this part measures walking entries and not reading contents.
      for (int i = 0; i < files_per_film / 2; ++i) {
        for (const auto& p :
             {film / "images" / fmt::format("{:064x}.png", i), film / "thumbs" / fmt::format("{:064x}.webp", i)}) {
          const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd < 0) return 1;
          ::close(fd);
        }
      }
    }
    // 50 x 2,000 is 100,000 entries. The figures divide this by the milliseconds and multiply by
    // 1,000, so 200 ms would be 500,000 entries per second.
    const double entries = static_cast<double>(films) * files_per_film;
    const qb::Side mine = qb::launched(5, qb::self(fmt::format("sweep '{}'", root.string())));
    // `find` prints the change and modification times, which makes it look up each file's metadata
    // and not just its name. The output is thrown away so that no terminal or disk slows it.
    const qb::Side find =
        qb::launched(5, fmt::format("find '{}' -type f -printf '%C@ %T@ %f\\n' > /dev/null", root.string()));
    // Rates: entries per second (higher is ahead), so the ratio is find's time over ours.
    qb::figure(fmt::format("sweep of 50 films x 2,000 files, entries per second (load {})", load()), "find -printf",
               {entries / mine.ms * 1000, mine.peak_kib}, {entries / find.ms * 1000, find.peak_kib}, "entries/s");

    // Built before the deadline is set, so filling the set does not use up the 250 ms.
    const sweep::Keep keep = keep_all();
    sweep::Swept report;
    const quorvella_core::db::Instant now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    int covered = 0;
    // The count is tested first, so no film past the last one is asked for. A film counts only
    // when its sweep returns true, and the first that does not ends the loop.
    while (covered < films && sweep::project(root / fmt::format("film{}", covered), keep, now, deadline, report))
      ++covered;
    std::printf("one 250 ms budget covers %d of %d films of 2,000 files (load %s)\n", covered, films, load().c_str());
  }
  return 0;
}
