// The home screen's cards of 1,000 films holding 50,000 pictures: the whole call, and how long
// it keeps a write waiting (the longest wait of a writer trying all the while), against the
// cards built the naive way: statements of their own for each film, on the writer. Then the
// façade's cards (signed in, three workspaces, 50 films coming in: bring-in and place reads on
// top) against the repository's alone, and the films made around the 1,000th with one name against
// the first ones.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "bench/writer_waits.hpp"
#include "core/api/films.hpp"
#include "core/db/db.hpp"
#include "core/runtime/runtime.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/rules.hpp"
#include "core/sharing/sharing.hpp"

namespace {

namespace db = quorvella_core::db;
namespace projects = quorvella_core::repo::projects;
namespace qb = quorvella_bench;
using quorvella_core::Result;

constexpr const char* seed = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
SELECT 'prj_' || i, 'Film ' || i, 'film-' || i, '/films/film-' || i, '/films/film-' || i || '/context.md',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch') FROM n;
INSERT INTO scenes (id, project_id, code, created_at, updated_at) SELECT 'scn_' || id, id, 'S01', 'x', 'x' FROM projects;
INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, position)
SELECT 'scn_c_' || id, id, 'Characters', 'x', 'x', 'character', 1 FROM projects;
-- Ten runs of five pictures per film; every tenth picture liked.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
SELECT 'run_' || i, 'prj_' || (i % 1000), 'model', 'a prompt', '{}', 'done', 'user',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'x', 'scn_prj_' || (i % 1000) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, liked_at, created_at, scene_id)
SELECT 'img_' || i, 'run_' || (i / 5), 'prj_' || ((i / 5) % 1000), i % 5, 1024, 768, printf('%064x', i), 'png',
       i % 10 = 0, CASE WHEN i % 10 = 0 THEN strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch') END,
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'scn_prj_' || ((i / 5) % 1000) FROM n;
COMMIT;
)sql";

// The naive cards: for each film its own count, latest run, two cover queries, making, owner
// and role, all on the writer.
Result<std::vector<projects::ProjectCard>> naive_cards(const db::Db& d) {
  BOOST_OUTCOME_TRY(auto films, projects::list_projects(d));
  const std::string visible = quorvella_core::repo::rules::visible("i");
  std::vector<projects::ProjectCard> cards;
  auto w = d.conn();
  const db::Connection& c = *w;
  for (auto& p : films) {
    projects::ProjectCard card;
    BOOST_OUTCOME_TRY(card.scene_count, c.query_value<std::int64_t>("SELECT COUNT(*) FROM scenes WHERE project_id = ?1 "
                                                                    "AND kind = 'scene' AND deleted_at IS NULL",
                                                                    p.id));
    BOOST_OUTCOME_TRY(auto last, c.query_value<std::optional<std::string>>(
                                     "SELECT MAX(created_at) FROM runs WHERE project_id = ?1", p.id));
    card.last_activity = last ? *last : p.created_at;
    auto add = [&](const db::Row& row) -> Result<void> {
      BOOST_OUTCOME_TRY(auto thumb, row.get<std::string>(0));
      if (card.cover.size() < 3 && std::find(card.cover.begin(), card.cover.end(), thumb) == card.cover.end())
        card.cover.push_back(thumb);
      return quorvella_core::success();
    };
    BOOST_OUTCOME_TRY(c.for_each(fmt::format("SELECT i.thumb_path FROM images_here i WHERE i.project_id = ?1 AND "
                                             "i.liked = 1 AND {} ORDER BY i.liked_at DESC, i.id LIMIT 3",
                                             visible),
                                 add, p.id));
    if (card.cover.size() < 3) {
      BOOST_OUTCOME_TRY(c.for_each(fmt::format("SELECT i.thumb_path FROM images_here i WHERE i.project_id = ?1 AND {} "
                                               "ORDER BY i.created_at DESC, i.idx LIMIT 6",
                                               visible),
                                   add, p.id));
    }
    BOOST_OUTCOME_TRY(card.making, projects::making(c, p.id));
    BOOST_OUTCOME_TRY(card.owner, quorvella_core::sharing::owner(c, p.id));
    BOOST_OUTCOME_TRY(auto role, c.query_value<std::optional<std::string>>("SELECT role FROM projects WHERE id = ?1", p.id));
    if (card.owner) card.role = role;
    card.project = std::move(p);
    cards.push_back(std::move(card));
  }
  std::stable_sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.last_activity > b.last_activity; });
  return cards;
}

// Signed in, three workspaces heard from the server, home on the first; 50 local films queued
// to come in, so their cards are read from their rows and the others are "here".
constexpr const char* signed_in = R"sql(
BEGIN;
INSERT INTO settings (key, value) VALUES ('user_id', 'usr_1'), ('workspaces_said:usr_1', '1'),
  ('workspace:usr_1', 'ws_0');
INSERT INTO workspaces (account_id, id, name, role, position) VALUES ('usr_1', 'ws_0', 'A', 'admin', 0),
  ('usr_1', 'ws_1', 'B', 'editor', 1), ('usr_1', 'ws_2', 'C', 'viewer', 2);
INSERT INTO bring_ins (project_id, account_id, claim_id, old_dir, started_at)
SELECT id, 'usr_1', 'clm_' || id, dir, 'x' FROM projects ORDER BY created_at LIMIT 50;
COMMIT;
)sql";

Result<std::vector<projects::ProjectCard>> facade_cards(const quorvella_core::api::Core& core) {
  auto cards = quorvella_core::api::project_cards(core);
  if (!cards) return quorvella_core::Error::other(cards.error().text);
  return std::move(cards).value();
}

double ms_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timed {
  double call_ms = 0;
  double wait_ms = 0;
};

// The median call and the median of the longest write waits over `runs` calls.
Timed timed(const db::Db& d, int runs, const std::function<Result<std::vector<projects::ProjectCard>>()>& call) {
  quorvella_bench::WriterWaits probe(d);
  std::vector<double> calls, waits;
  for (int i = 0; i <= runs; ++i) {
    double ms = 0;
    Result<std::vector<projects::ProjectCard>> cards = std::vector<projects::ProjectCard>{};
    const double wait = probe.during([&] {
      const auto t0 = std::chrono::steady_clock::now();
      cards = call();
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    });
    if (!cards || cards.value().size() != 1000) throw std::runtime_error("project_cards failed");
    if (i == 0) continue;  // warm-up
    calls.push_back(ms);
    waits.push_back(wait);
  }
  return {median(calls), median(waits)};
}

}  // namespace

int main() {
  // Declared first, so it goes after the database that lives in it.
  const qb::Scratch dir("cards");
  const db::Db d = qb::seeded_db(dir.path() / "quorvella.db", seed);
  constexpr int runs = 21;
  const Timed ours = timed(d, runs, [&] { return projects::project_cards(d); });
  const Timed naive = timed(d, runs, [&] { return naive_cards(d); });
  const long peak = qb::peak_kib();
  std::printf("goal: at most 60 ms, a write waiting under 5 ms\n");
  qb::figure("project_cards of 1,000 films", "statements per film on the writer", {ours.call_ms, peak},
             {naive.call_ms, peak});
  qb::figure("longest wait of a write during it", "statements per film on the writer", {ours.wait_ms, peak},
             {naive.wait_ms, peak});

  quorvella_core::runtime::Runtime rt(1, 8);
  const quorvella_core::api::Core core{d,
                                       quorvella_core::hub::Hub(),
                                       quorvella_core::runs::Runner(d, {}, rt.executor(), rt.blocking()),
                                       nullptr,
                                       dir.path() / "films",
                                       quorvella_core::variants::start(d, 0),
                                       false,
                                       nullptr,
                                       nullptr};
  qb::checked([&] { return d.conn()->exec(signed_in); });
  const Timed repo_alone = timed(d, runs, [&] { return projects::project_cards(d); });
  const Timed facade = timed(d, runs, [&] { return facade_cards(core); });
  const long peak2 = qb::peak_kib();
  std::printf("goal: the façade's cards at most 1.2 times the repository's\n");
  qb::figure("api::project_cards, signed in, 3 workspaces, 50 coming in", "repository cards alone",
             {facade.call_ms, peak2}, {repo_alone.call_ms, peak2});
  qb::figure("longest wait of a write during the façade's cards", "repository cards alone",
             {facade.wait_ms, peak2}, {repo_alone.wait_ms, peak2});

  // One name a thousand times: each new film probes every slug taken before it. One call is
  // at the mercy of the machine, so the median of the 21 calls around the 1,000th against the
  // median of the first 21.
  std::vector<double> first, near_1000;
  quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
    for (int i = 1; i <= 1010; ++i) {
      const double ms = ms_of([&] {
        if (!quorvella_core::api::create_project(core, "Same name")) throw std::runtime_error("create_project failed");
      });
      if (i <= 21) first.push_back(ms);
      if (i >= 990) near_1000.push_back(ms);
    }
  });
  qb::figure("the 1,000th create_project of one name (median of the 990th to 1,010th)",
             "the first (median of the first 21)", {median(near_1000), qb::peak_kib()},
             {median(first), qb::peak_kib()});
  return 0;
}
