// Generate decisions: 8 callers × 100 decisions at once (the person's cap and budget read, the
// session's auto-started spend summed over 100,000 runs, the rule applied) under the lock the
// film tool surface takes for them, against the same decisions unlocked. No start ends here, so no
// decision reads the spend again under the lock. One run; p50 and p99 per decision of each side
// are printed, with the spend query's plan. Beside it, the spend query alone against the plain
// scan of every run summing the same rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/film/limits.hpp"
#include "core/locks/locked.hpp"
#include "core/open/open.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/runs/notes.hpp"
#include "core/sync/origin.hpp"

namespace {

namespace db = quorvella_core::db;
namespace film = quorvella_core::film;
namespace qb = quorvella_bench;
using Clock = std::chrono::steady_clock;

constexpr int callers = 8;
constexpr int decisions = 100;
constexpr int films = 10;
constexpr int runs_per_film = 10'000;

template <class T>
void must(const quorvella_core::Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_string().c_str());
    std::exit(1);
  }
}

// Films with their runs, one in ten of them auto-started; all made before the session starts
// but the newest hundred, which are made after it.
void seed(const db::Db& d, const std::filesystem::path& dir, const std::string& session) {
  quorvella_core::sync::as_origin(quorvella_core::sync::system, [&] {
    auto done = d.atomic([&](db::Tx& tx) -> quorvella_core::Result<void> {
      const auto& w = tx.connection();
      for (int f = 0; f < films; ++f) {
        const std::string id = fmt::format("prj_{}", f);
        BOOST_OUTCOME_TRY(w.execute(
            "INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES (?1, ?1, ?1, ?2, "
            "?2 || '/context.md', '2026-01-01T00:00:00.000000000Z')",
            id, (dir / id).string()));
        BOOST_OUTCOME_TRY(w.execute(
            "INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, position) VALUES (?1 || '_s', ?1, "
            "'S01', '2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z', 'scene', 0)",
            id));
        for (int r = 0; r < runs_per_film; ++r) {
          const int n = f * runs_per_film + r;
          const std::string at = n >= films * runs_per_film - 100 ? session : "2026-01-01T00:00:00.000000000Z";
          BOOST_OUTCOME_TRY(w.execute(
              "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
              "updated_at, scene_id, est_cost_usd, auto_started) VALUES (?1, ?2, 'nano-banana-2', '', "
              "'{\"prompt\":\"\",\"model_id\":\"nano-banana-2\",\"aspect\":\"16:9\",\"count\":1,\"references\":[]}', "
              "'done', 'assistant', ?3, ?3, ?2 || '_s', 0.01, ?4)",
              fmt::format("run_{}", n), id, at, n % 10 == 0 ? 1 : 0));
        }
      }
      return quorvella_core::success();
    });
    must(done, "seed");
    must(quorvella_core::repo::settings::set_user_setting(d, "auto_approve_cap_usd", "1"), "cap");
    must(quorvella_core::repo::settings::set_user_setting(d, "session_budget_usd", "5"), "budget");
  });
}

struct Times {
  double p50 = 0;
  double p99 = 0;
};

// Every caller's decisions, each timed from its start to its answer (the lock's wait included).
Times decide_all(const db::Db& d, const std::string& session, bool locked) {
  quorvella_core::locks::Locked<film::Spending> spending;
  std::vector<std::vector<double>> each(callers);
  std::latch go(callers);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      const film::Ask ask{true, 0.32, false, false};
      go.arrive_and_wait();
      for (int i = 0; i < decisions; ++i) {
        const auto t = Clock::now();
        bool start = false;
        if (locked) {
          auto decided = film::read_limits_locked(d, session, spending);
          must(decided, "limits");
          start = film::auto_start(ask, decided.value().first);
        } else {
          auto limits = film::read_limits(d, session);
          must(limits, "limits");
          start = film::auto_start(ask, limits.value());
        }
        each[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        if (!start) std::exit(2);  // the seeded spend leaves room for every decision
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[all.size() * 99 / 100]};
}

}  // namespace

int main() {
  qb::Scratch scratch("generate");
  auto opened = quorvella_core::open::open_account(scratch.path() / "quorvella.db");
  must(opened, "open");
  const db::Db d = std::move(opened).value();
  const std::string session = db::stamp(db::clock_now());
  seed(d, scratch.path(), session);

  std::string plan;
  {
    auto w = d.conn();
    must(w->for_each(
             "EXPLAIN QUERY PLAN " + std::string(quorvella_core::repo::runs::auto_spend_sql),
             [&](const db::Row& row) -> quorvella_core::Result<void> {
               BOOST_OUTCOME_TRY(auto detail, row.get<std::string>(3));
               plan += detail + "; ";
               return quorvella_core::success();
             },
             session, quorvella_core::runs::notes::never_charged),
         "plan");
  }

  // The spend query walking the films on their index, against one scan of every run.
  {
    const std::string_view note = quorvella_core::runs::notes::never_charged;
    const std::string scan =
        "SELECT COALESCE(SUM(est_cost_usd), 0) FROM runs WHERE auto_started = 1 AND created_at >= ?1 "
        "AND NOT (status = 'failed' AND fal_request_id IS NULL) AND NOT (status = 'cancelled' AND status_note IS ?2)";
    double ours_sum = 0, scan_sum = 0;
    const auto [ours, theirs] = qb::medians_in_turns(
        21,
        [&] {
          auto v = d.read()->query_value<double>(quorvella_core::repo::runs::auto_spend_sql, session, note);
          must(v, "spend");
          ours_sum = v.value();
        },
        [&] {
          auto v = d.read()->query_value<double>(scan, session, note);
          must(v, "scan");
          scan_sum = v.value();
        });
    if (ours_sum != scan_sum) {
      std::fprintf(stderr, "the two spend queries disagree: %f, %f\n", ours_sum, scan_sum);
      return 1;
    }
    qb::figure(fmt::format("the session's auto-started spend over {} runs", films * runs_per_film),
               "one scan of every run", {ours, qb::peak_kib()}, {theirs, qb::peak_kib()});
  }

  decide_all(d, session, false);  // warms the readers and the page cache
  const Times unlocked = decide_all(d, session, false);
  const Times locked = decide_all(d, session, true);
  std::printf("generate decisions, %d callers x %d over %d runs (spend query plan: %s)\n", callers, decisions,
              films * runs_per_film, plan.c_str());
  std::printf("  unlocked: p50 %.1f us, p99 %.1f us\n", unlocked.p50, unlocked.p99);
  std::printf("  locked:   p50 %.1f us, p99 %.1f us\n", locked.p50, locked.p99);
  const double ratio = locked.p99 / unlocked.p99;
  std::printf("  p99 locked / unlocked: %.2fx (goal <= 1.5x) %s\n", ratio, ratio <= 1.5 ? "ok" : "MISSED");
  return 0;
}
