// The local runner's two figures, in one run:
// - `check_with` of 14 references to 4000×3000 JPEGs, which opens only their headers, against
//   `vipsheader` reading the same 14 files; each side is a process of its own;
// - `resume_all` over 10,000 unfinished runs (queued, running, collecting and cancelled runs
//   still watched, so nothing is written and it can be repeated) against the same start-up done
//   with one query per run: the ids first, then each run read alone.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/models/run_status.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/notes.hpp"
#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/files.hpp"
#include "core/store/pictures.hpp"
#include "core/open/open.hpp"
#include "gen/models/settings.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace runs = quorvella_core::runs;
namespace store = quorvella_core::store;
using quorvella_core::models::RunStatus;

namespace {

// Ties two processes together: `check_figure` seeds pictures img_0 to img_13 in the parent, and
// `check_once` names the same ids in the child. Both loops must run to this one count, or the
// check would ask for pictures that have no row.
constexpr int references = 14;
// The bound of the recursive seed in `resume_figure`. Its statuses go by i % 4, so 10,000 gives
// 2,500 runs of each of the four; keep it a multiple of 4 for an even mix.
constexpr int unfinished = 10'000;

// Names the file on disk and fills the row's hash column, so the two must come from here to meet.
// The + 1 keeps picture 0 from an all-zero hash; hash_of(9) is 62 zeros and then 0a.
std::string hash_of(int i) { return fmt::format("{:064x}", i + 1); }

// One check of ours in a process of its own: success only when nothing blocks the settings.
int check_once(const fs::path& db_file) {
  auto db = quorvella_core::open::open_account(db_file);
  if (!db) return 2;
  quorvella_core::runtime::Runtime rt(1);
  runs::Runner runner(db.value(), runs::Timing{}, rt.executor(), rt.blocking());
  quorvella_gen::models::GenSettings s;
  s.prompt = "a lighthouse";
  s.model_id = "nano-banana-2";
  s.aspect = "16:9";
  s.count = 1;
  for (int i = 0; i < references; ++i) {
    s.references.push_back(quorvella_gen::models::Ref::make(fmt::format("img:img_{}", i), {}));
  }
  auto check = runner.check_with("prj_1", s, false);
  // A blocker fails the launch as an error does. Inside the branch a check that holds a value must
  // hold a blocker, which is why the message can read it without asking again.
  if (!check || check.value().blocker) {
    std::fprintf(stderr, "%s\n", check ? check.value().blocker->text.c_str() : check.error().to_string().c_str());
    return 1;
  }
  return 0;
}

// The text goes through `fmt::format`, so braces meant for the JSON are doubled and {0} puts the
// folder in twice. run_0 is there for the pictures' run_id to point at; being 'done', it stays out
// of the start-up query in `resume_one_by_one`.
std::string film_seed(const fs::path& dir) {
  return fmt::format(
      "INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_1', 'Film', 'film', '{0}', "
      "'{0}/context.md', 'x');"
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at) "
      "VALUES ('run_0', 'prj_1', 'm', '', '{{\"prompt\":\"\",\"model_id\":\"m\",\"aspect\":\"16:9\",\"count\":1,"
      "\"references\":[]}}', 'done', 'user', 'x', 'x');",
      dir.string());
}

void check_figure(const qb::Scratch& scratch) {
  const fs::path film = scratch.path() / "film";
  fs::create_directories(film / "images");
  // Noise, so the JPEG is as large as a photograph of that size.
  store::Decoded pixels{4000, 3000, 3, store::Depth::U8, std::vector<std::byte>(std::size_t{4000} * 3000 * 3)};
  // A xorshift generator: the state must start nonzero, since zero would only ever give zero. The
  // fixed start makes the same picture on each run, and each byte keeps the low 8 bits of the
  // state.
  std::uint32_t x = 2463534242u;
  for (auto& b : pixels.data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = std::byte(x);
  }
  // Encoded once; the same bytes are then written under 14 names, so every reference costs the
  // same to open.
  auto jpeg = store::encode(pixels, store::Format::Jpeg);
  if (!jpeg) std::exit(1);
  std::string seed = film_seed(film);
  std::string files;
  for (int i = 0; i < references; ++i) {
    const fs::path file = film / "images" / (hash_of(i) + ".jpg");
    if (!store::write_atomic(file, jpeg.value())) std::exit(1);
    // Each path is quoted and led by a space, so the list can be put straight after a command's
    // name, as it is for both `cat` and `vipsheader`.
    files += " '" + file.string() + "'";
    seed += fmt::format(
        "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, ext) "
        "VALUES ('img_{}', 'run_0', 'prj_1', {}, 4000, 3000, '{}', 'x', 'jpg');",
        i, i, hash_of(i));
  }
  // The handle is dropped as soon as the rows are in, so the parent doesn't hold this database
  // open while the launched processes use it.
  const fs::path db_file = scratch.path() / "check.db";
  { qb::seeded_db(db_file, seed); }
  // Reads every file once before any timing, so the first launches don't pay for the disk while
  // later ones find the files in the system's cache.
  qb::shell("cat" + files + " >/dev/null");
  const int times = 11;
  // The word and the path are the two arguments `main` looks for, so each launch runs `check_once`
  // and nothing else.
  const qb::Side ours = qb::launched(times, qb::self("check '" + db_file.string() + "'"));
  const qb::Side ref = qb::launched(times, "vipsheader" + files + " >/dev/null");
  qb::figure(fmt::format("check_with of {} references to 4000x3000 JPEGs ({:.1f} MiB each)", references,
                         jpeg.value().size() / 1048576.0),
             "vipsheader of the same files", ours, ref);
}

// The start-up `resume_all` makes, one query per run.
void resume_one_by_one(const runs::Runner& runner) {
  const auto& db = runner.db();
  auto ids = quorvella_core::repo::runs::first_texts(
      *db.read(),
      "SELECT r.id FROM runs r JOIN projects p ON p.id = r.project_id WHERE p.account_id IS NULL "
      "AND r.status IN ('submitting', 'queued', 'running', 'collecting', 'cancelled') ORDER BY r.created_at");
  if (!ids) std::exit(1);
  auto watchable = quorvella_core::repo::runs::cancelled_to_watch(db);
  if (!watchable) std::exit(1);
  // Filled by one query before the loop, so a cancelled run costs a lookup here and no further
  // statement beyond its own `get_run`.
  std::set<std::string, std::less<>> watched;
  for (auto& r : watchable.value()) watched.insert(std::move(r.id));
  for (const auto& id : ids.value()) {
    auto run = quorvella_core::repo::runs::get_run(db, id);
    if (!run) std::exit(1);
    const RunStatus s = run.value().status;
    if (s == RunStatus::Queued || s == RunStatus::Running) {
      runner.spawn_poll(id);
    } else if (s == RunStatus::Collecting) {
      runner.spawn_collect(id);
    } else if (s == RunStatus::Cancelled && run.value().status_note == runs::notes::making_sure &&
               !watched.contains(id)) {
      std::exit(1);  // the seed has none such
    }
  }
}

void resume_figure(const qb::Scratch& scratch) {
  const fs::path film = scratch.path() / "film";
  std::string seed = film_seed(film);
  // Run 1 is running, 2 collecting, 3 cancelled, 4 queued, and so on round. Only the cancelled
  // ones carry the `making_sure` note, quoted by `sql_text`. The zero-padded number ending
  // created_at makes text order the same as number order, which is what the start-up query sorts
  // by.
  seed += fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
      "status_note, fal_status_url) "
      "SELECT printf('run_%05d', i), 'prj_1', 'nano-banana-2', 'a lighthouse', "
      "'{{\"prompt\":\"a lighthouse\",\"model_id\":\"nano-banana-2\",\"aspect\":\"16:9\",\"count\":1,\"references\":[]}}', "
      "CASE i % 4 WHEN 0 THEN 'queued' WHEN 1 THEN 'running' WHEN 2 THEN 'collecting' ELSE 'cancelled' END, 'user', "
      "printf('2026-01-01T00:00:%05d', i), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "CASE i % 4 WHEN 3 THEN {} ELSE 'Checking' END, 'http://fal/status' FROM n;",
      unfinished, qb::sql_text(runs::notes::making_sure));
  auto db = qb::seeded_db(scratch.path() / "resume.db", seed);
  quorvella_core::runtime::Runtime rt(2);
  runs::Runner runner(db, runs::Timing{}, rt.executor(), rt.blocking());
  const int times = 9;
  qb::Side ours;
  ours.ms = qb::median_ms(times, [&] {
    if (!runner.resume_all()) std::exit(1);
  });
  // Read before the reference has run, so our figure holds none of the memory the other way takes.
  ours.peak_kib = qb::peak_kib();
  qb::Side ref;
  ref.ms = qb::median_ms(times, [&] { resume_one_by_one(runner); });
  ref.peak_kib = qb::peak_kib();
  qb::figure(fmt::format("resume_all over {} unfinished runs", unfinished), "one query per run", ours, ref);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before anything else: a launched child that fell through would make a scratch
  // folder, run both figures and launch children of its own.
  if (argc == 3 && std::string(argv[1]) == "check") return check_once(argv[2]);
  qb::Scratch scratch("runner");
  check_figure(scratch);
  resume_figure(scratch);
  return 0;
}
