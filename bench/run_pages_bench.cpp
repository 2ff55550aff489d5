// The run lists of a film of 100,000 runs of 4 pictures each, in 10 scenes: `list_runs` and a
// scene's pages (the first, a deep "before" page and an unbounded "since" page) against the same
// ids read one run at a time with `get_run`. Prints each picking statement's plan, how many
// statements each way runs, the times, their ratio, the longest wait of a write made all the
// while (the ids are picked on the writer) and the peak memory.
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "bench/writer_waits.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"

namespace {

namespace db = quorvella_core::db;
namespace runs = quorvella_core::repo::runs;
using quorvella_core::Result;

constexpr int run_count = 100'000;
constexpr int scenes = 10;

// Run i is made in scene i % 10 at second i; its pictures are filed there too.
constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '/films/film', '/films/film/context.md', '2024-01-01T00:00:00.000000000Z');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
INSERT INTO scenes (id, project_id, code, created_at, updated_at) SELECT 'scn_' || i, 'prj_1', 'S' || i, 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id,
                  batch_id)
SELECT printf('run_%06d', i), 'prj_1', 'model', 'a prompt',
       '{"prompt":"a prompt","model_id":"model","aspect":"16:9","count":4,"references":[]}', 'done', 'user',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'x', 'scn_' || (i % 10),
       'b_' || (i / 4) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, created_at, scene_id)
SELECT printf('img_%06d', i), printf('run_%06d', i / 4), 'prj_1', i % 4, 1024, 768, printf('%064x', i), 'png',
       i % 2, 'x', 'scn_' || ((i / 4) % 10) FROM n;
COMMIT;
)sql";

std::string stamp_of(int i) {
  char buffer[64];
  std::time_t t = 1704067200 + i;
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000000000Z", std::gmtime(&t));
  return buffer;
}

runs::RunCursor cursor_of(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "run_%06d", i);
  return {stamp_of(i), id};
}

struct Case {
  std::string name;
  std::string sql;  // the picking statement
  std::function<Result<std::vector<runs::Run>>(const db::Conn&)> ours;
  std::function<Result<std::vector<std::string>>(const db::Conn&)> ids;
};

// The same runs, each read with its own statements.
Result<std::vector<runs::Run>> one_by_one(const db::Conn& c, const Case& k) {
  BOOST_OUTCOME_TRY(auto ids, k.ids(c));
  std::vector<runs::Run> out;
  for (const auto& id : ids) {
    BOOST_OUTCOME_TRY(auto r, runs::get_run(c, id));
    out.push_back(std::move(r));
  }
  return out;
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// Statements started on the unit's connection while `work` runs.
int statements(const db::Db& d, const std::function<void(const db::Conn&)>& work) {
  int n = 0;
  must(d.atomic([&](db::Tx& tx) -> Result<int> {
    sqlite3* h = tx.connection().handle();
    sqlite3_trace_v2(
        h, SQLITE_TRACE_STMT,
        [](unsigned, void* count, void*, void*) {
          ++*static_cast<int*>(count);
          return 0;
        },
        &n);
    work(tx);
    sqlite3_trace_v2(h, 0, nullptr, nullptr);
    return 0;
  }));
  return n;
}

void plan(const db::Db& d, const std::string& sql) {
  auto w = d.conn();
  auto st = must(w->prepare("EXPLAIN QUERY PLAN " + sql));
  while (must(st.step())) std::printf("    %s\n", st.row().text(3).c_str());
}

// The median over `runs` calls of the longest wait of a thread taking the writer all the while.
double longest_write_wait_ms(const db::Db& d, int runs, const std::function<void()>& call) {
  quorvella_bench::WriterWaits probe(d);
  std::vector<double> waits;
  for (int i = 0; i <= runs; ++i) {
    const double wait = probe.during(call);
    if (i > 0) waits.push_back(wait);  // the first warms up
  }
  return quorvella_bench::median(std::move(waits));
}

}  // namespace

int main() {
  const quorvella_bench::Scratch dir("run-pages");
  const db::Db d = quorvella_bench::seeded_db(dir.path() / "quorvella.db", seed);
  const int per_scene = run_count / scenes;
  // Scene 0's runs are 0, 10, 20, ...: the 9,000th newest is deep in its history.
  const runs::RunCursor deep = cursor_of((per_scene - 9'000) * scenes);
  const runs::RunCursor recent = cursor_of((per_scene - 200) * scenes);
  auto page_ids = [](bool before, bool since, std::int64_t limit, runs::RunCursor b, runs::RunCursor s) {
    return [=](const db::Conn& c) {
      auto at = [](bool on, const runs::RunCursor& k) { return on ? std::optional<std::string>(k.at) : std::nullopt; };
      auto id = [](bool on, const runs::RunCursor& k) { return on ? std::optional<std::string>(k.id) : std::nullopt; };
      return runs::first_texts(*c.conn(), runs::detail::page_sql(false, before, since), "prj_1", "scn_0", limit,
                               at(before, b), id(before, b), at(since, s), id(since, s));
    };
  };
  auto page = [](std::optional<runs::RunCursor> b, std::optional<runs::RunCursor> s, std::int64_t limit) {
    return [=](const db::Conn& c) { return runs::scene_runs_page(c, "prj_1", "scn_0", false, b, s, limit); };
  };
  const std::vector<Case> cases = {
      {"list_runs, 200", std::string(runs::detail::list_sql()),
       [](const db::Conn& c) { return runs::list_runs(c, "prj_1", 200); },
       [](const db::Conn& c) { return runs::first_texts(*c.conn(), runs::detail::list_sql(), "prj_1", 200); }},
      {"scene page, first 200", runs::detail::page_sql(false, false, false), page(std::nullopt, std::nullopt, 200),
       page_ids(false, false, 200, {}, {})},
      {"scene page, 200 before the 9,000th", runs::detail::page_sql(false, true, false), page(deep, std::nullopt, 200),
       page_ids(true, false, 200, deep, {})},
      {"scene page, unbounded since the 200th", runs::detail::page_sql(false, false, true),
       page(std::nullopt, recent, -1), page_ids(false, true, -1, {}, recent)},
  };

  for (const Case& k : cases) {
    std::printf("%s\n  plan:\n", k.name.c_str());
    plan(d, k.sql);
    std::size_t rows = 0, pictures = 0;
    const int ours_statements = statements(d, [&](const db::Conn& c) {
      auto r = must(k.ours(c));
      rows = r.size();
      for (const auto& run : r) pictures += run.images.size();
    });
    const int theirs_statements = statements(d, [&](const db::Conn& c) { must(one_by_one(c, k)); });
    const double ours = quorvella_bench::median_ms(15, [&] { must(k.ours(d)); });
    const double theirs = quorvella_bench::median_ms(15, [&] { must(one_by_one(d, k)); });
    std::printf("  %zu runs, %zu pictures\n", rows, pictures);
    std::printf("  ours:         %8.2f ms, %d statements\n", ours, ours_statements);
    std::printf("  one per run:  %8.2f ms, %d statements (reference)\n", theirs, theirs_statements);
    std::printf("  ratio: %.2fx faster\n", theirs / ours);
    const double wait = longest_write_wait_ms(d, 15, [&] { must(k.ours(d)); });
    std::printf("  longest wait of a write meanwhile: %.3f ms (median of 15 calls)\n", wait);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
