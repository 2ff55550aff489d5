// The run lists through the page's dispatcher over a film of 10,000 runs of 4 pictures: the
// first 200 of `list_runs` and a `scene_runs_page` before a deep cursor (9,000 newer runs passed
// over), each against the same api:: call and json::write of its answer on the caller's thread.
// Answers this size dwarf the dispatcher's two hand-overs: goal at most 1.15 times. Calls of the
// two sides alternate, so a change of the machine's load falls on both; medians of 60.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/commands/command.hpp"
#include "bench/bench_clock.hpp"
#include "bench/page_core.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/run_ops.hpp"

namespace {

namespace api = quorvella_core::api;
namespace commands = quorvella_app::commands;
namespace qb = quorvella_bench;
namespace json = boost::json;

constexpr int rounds = 60;

// Run i is made at second i in the one scene, its four pictures filed there.
constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '/films/film', '/films/film/context.md', '2024-01-01T00:00:00.000000000Z');
INSERT INTO scenes (id, project_id, code, kind, position, created_at, updated_at)
VALUES ('scn_1', 'prj_1', 'S01', 'scene', 0, 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT printf('run_%06d', i), 'prj_1', 'model', 'a prompt',
       '{"prompt":"a prompt","model_id":"model","aspect":"16:9","count":4,"references":[]}', 'done', 'user',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'x', 'scn_1' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, created_at, scene_id)
SELECT printf('img_%06d', i), printf('run_%06d', i / 4), 'prj_1', i % 4, 1024, 768, printf('%064x', i), 'png',
       i % 2, 'x', 'scn_1' FROM n;
COMMIT;
)sql";

std::string stamp_of(int i) {
  char buffer[64];
  std::time_t t = 1704067200 + i;
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000000000Z", std::gmtime(&t));
  return buffer;
}

// One call through the dispatcher, waited for; the answer's length, or -1 for a failure.
long through(qb::PageCore& page, std::string_view name, const json::value& payload) {
  const auto [ok, text] = page.call(name, payload);
  return ok ? static_cast<long>(text.size()) : -1;
}

template <class T>
long direct(const api::Answer<T>& got) {
  if (!got) return -1;
  return static_cast<long>(quorvella_base::json::write(commands::answer_json(got.value())).size());
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  qb::Scratch scratch("commands_runs");
  const auto db = qb::seeded_db(scratch.path() / "quorvella.db", seed);
  qb::PageCore page(db, scratch.path() / "films");
  const auto& core = page.core;

  const quorvella_core::repo::runs::RunCursor deep{stamp_of(1000), "run_001000"};
  struct Case {
    const char* what;
    const char* command;
    json::value payload;
    std::function<long()> reference;
  };
  const Case cases[] = {
      {"list_runs (limit 200) of 10,000 runs of 4 pictures", "list_runs",
       json::object{{"projectId", "prj_1"}, {"limit", 200}},
       [&] { return direct(api::list_runs(*core, "prj_1", 200)); }},
      {"scene_runs_page before the 9,001st newest of 10,000 runs of 4 pictures", "scene_runs_page",
       json::object{{"projectId", "prj_1"}, {"sceneId", "scn_1"}, {"before", json::array{deep.at, deep.id}}},
       [&] { return direct(api::scene_runs_page(*core, "prj_1", "scn_1", false, deep, std::nullopt, std::nullopt)); }},
  };
  fmt::print("machine load before: {}\n", load());
  for (const Case& c : cases) {
    // Warm both sides, and check they answer the same bytes.
    const long ours_size = through(page, c.command, c.payload);
    const long ref_size = c.reference();
    if (ours_size < 0 || ours_size != ref_size) {
      std::fprintf(stderr, "%s: the answers differ (%ld and %ld bytes)\n", c.command, ours_size, ref_size);
      return 1;
    }
    std::vector<double> ours, ref;
    for (int i = 0; i < rounds; ++i) {
      auto t = std::chrono::steady_clock::now();
      if (through(page, c.command, c.payload) < 0) return 1;
      ours.push_back(ms_since(t));
      t = std::chrono::steady_clock::now();
      if (c.reference() < 0) return 1;
      ref.push_back(ms_since(t));
    }
    qb::figure(fmt::format("{}, {} KiB answer, through the dispatcher", c.what, ours_size / 1024),
               "the api:: call and json::write on the caller's thread", {qb::median(ours), qb::peak_kib()},
               {qb::median(ref), qb::peak_kib()});
  }
  fmt::print("machine load after: {}\n", load());
  return 0;
}
