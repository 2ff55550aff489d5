// The picture façade under load: 1,000 like and unlike calls from 8 threads through
// `api::set_liked` (each picture shown by cards on two canvases), against the canvas write's
// `set_liked` alone doing the same writes: calls per second, time per call (p50, p99; the
// writer's unit of work and the wait for it), the writer's hold per call apart from it (p50,
// p99), and how many events a hub listener reading all the while missed. Then a viewer's batch of 50 note changes: the façade's checks (reads) against
// the write itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/canvas.hpp"
#include "core/api/pictures.hpp"
#include "core/canvas/write.hpp"
#include "core/repo/images.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"

namespace {

namespace api = quorvella_core::api;
namespace qb = quorvella_bench;
namespace sync = quorvella_core::sync;
using Clock = std::chrono::steady_clock;

constexpr int threads = 8;
constexpr int calls = 1000;
constexpr int per_thread = calls / threads;
// Each picture is unliked once (losing its two cards) and liked once.
constexpr int pictures = threads * ((per_thread + 1) / 2);

constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '/films/film', '/films/film/context.md', 'x');
INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_1', 'prj_1', 'S01', 'x', 'x');
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_a', 'prj_1', NULL, 'x', 'x');
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_b', 'prj_1', 'scn_1', 'x', 'x');
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
VALUES ('run_1', 'prj_1', 'model', 'a prompt', '{}', 'done', 'user', 'x', 'x', 'scn_1');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 503)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, created_at, scene_id)
SELECT 'img_' || i, 'run_1', 'prj_1', i, 64, 48, printf('%064x', i), 'png', 1, 'x', 'scn_1' FROM n;
-- Viewer notes of the signed-in person for the note batch.
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49)
INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, author_id, created_at, updated_at)
SELECT 'note_' || i, 'prj_1', 'cnv_a', i, 0, 'words', 'Vi', 'usr_v', 'x', 'x' FROM n;
INSERT INTO settings (key, value) VALUES ('user_id', 'usr_v');
COMMIT;
)sql";

// Puts the picture's two cards back, as a like is about to be undone again.
void place(const quorvella_core::db::Db& d, int i) {
  qb::checked([&] {
    return sync::as_origin(sync::pull, [&] {
      return d.conn()->exec(fmt::format(
          "INSERT OR REPLACE INTO canvas_nodes (id, canvas_id, kind, image_id, z, created_at, updated_at) VALUES "
          "('a{0}', 'cnv_a', 'card', 'img_{0}', 0, 'x', 'x'), ('b{0}', 'cnv_b', 'card', 'img_{0}', 0, 'x', 'x')",
          i));
    });
  });
}

// The writer's hold, from SQLite's trace of the writing connection on the thread that holds
// it: a unit of work from its BEGIN to its COMMIT or ROLLBACK, a statement outside one for its
// own run. The few microseconds between taking the writer and its first statement are not seen.
struct Holding {
  bool in_unit = false;
  Clock::time_point began;
  double ms = 0;
};
thread_local Holding holding;

bool starts(const char* sql, std::string_view word) {
  return sql != nullptr && std::string_view(sql).substr(0, word.size()) == word;
}

int traced(unsigned what, void*, void* p, void* x) {
  auto* st = static_cast<sqlite3_stmt*>(p);
  const char* sql = sqlite3_sql(st);
  if (what == SQLITE_TRACE_STMT) {
    if (!holding.in_unit && starts(sql, "BEGIN")) {
      holding.in_unit = true;
      holding.began = Clock::now();
    }
  } else if (what == SQLITE_TRACE_PROFILE) {
    if (holding.in_unit) {
      if (starts(sql, "COMMIT") || starts(sql, "ROLLBACK")) {
        holding.in_unit = false;
        holding.ms += std::chrono::duration<double, std::milli>(Clock::now() - holding.began).count();
      }
    } else {
      holding.ms += static_cast<double>(*static_cast<sqlite3_int64*>(x)) / 1e6;
    }
  }
  return 0;
}

struct Load {
  double per_second = 0;
  double p50 = 0;
  double p99 = 0;
  double hold_p50 = 0;
  double hold_p99 = 0;
};

// `calls` calls over `threads` threads; each thread unlikes one of its own pictures (taking its
// two cards), then likes it again, then goes on to its next.
template <class F>
Load run_calls(const quorvella_core::db::Db& d, F call) {
  for (int i = 0; i < pictures; ++i) place(d, i);
  std::vector<std::vector<double>> times(threads), holds(threads);
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int k = 0; k < per_thread; ++k) {
        const int picture = t + threads * (k / 2);
        const bool liked = k % 2 == 1;
        holding.ms = 0;
        const auto t0 = Clock::now();
        sync::as_origin(sync::you, [&] { call(fmt::format("img_{}", picture), liked); });
        times[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        holds[t].push_back(holding.ms);
      }
    });
  }
  for (auto& t : running) t.join();
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all, held;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  for (auto& v : holds) held.insert(held.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  std::sort(held.begin(), held.end());
  return Load{calls / total, all[all.size() / 2], qb::p99(all), held[held.size() / 2], qb::p99(held)};
}

}  // namespace

int main() {
  qb::Scratch scratch("facade_pictures");
  auto d = qb::seeded_db(scratch.path() / "quorvella.db", seed);
  quorvella_core::runtime::Runtime rt(1, 8);
  api::Core core{d,
                 quorvella_core::hub::Hub(),
                 quorvella_core::runs::Runner(d, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()),
                 nullptr,
                 scratch.path() / "films",
                 quorvella_core::variants::start(d, 0),
                 false,
                 nullptr,
                 nullptr,
                 &rt};

  sqlite3_trace_v2(d.conn()->handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, traced, nullptr);

  // A listener reading all the while, as the window's forwarder does.
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> missed = 0, got = 0;
  auto rx = core.hub.subscribe();
  std::thread listener([&] {
    while (!stop) {
      while (auto r = rx.try_recv()) {
        if (const auto* lag = std::get_if<quorvella_core::hub::Lagged>(&*r))
          missed += lag->missed;
        else
          ++got;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  const Load ours = run_calls(d, [&](const std::string& image, bool liked) {
    auto a = api::set_liked(core, "prj_1", image, liked);
    if (!a) throw std::runtime_error(a.error().text);
  });
  stop = true;
  listener.join();
  const Load ref = run_calls(d, [&](const std::string& image, bool liked) {
    qb::checked([&] { return quorvella_core::canvas::write::set_liked(d, "prj_1", image, liked); });
  });
  qb::figure("1,000 like/unlike calls from 8 threads, calls per second", "canvas::write::set_liked alone",
             {ours.per_second, qb::peak_kib()}, {ref.per_second, qb::peak_kib()}, "calls/s");
  qb::figure("time per call, p50", "canvas::write::set_liked alone", {ours.p50, qb::peak_kib()},
             {ref.p50, qb::peak_kib()});
  qb::figure("time per call, p99", "canvas::write::set_liked alone", {ours.p99, qb::peak_kib()},
             {ref.p99, qb::peak_kib()});
  qb::figure("the writer's hold per call, p50", "canvas::write::set_liked alone", {ours.hold_p50, qb::peak_kib()},
             {ref.hold_p50, qb::peak_kib()});
  qb::figure("the writer's hold per call, p99", "canvas::write::set_liked alone", {ours.hold_p99, qb::peak_kib()},
             {ref.hold_p99, qb::peak_kib()});
  fmt::print("hub listener: {} events read, {} missed\n", got.load(), missed.load());

  // A viewer's 50 note changes: the façade's checks against the write.
  qb::checked([&] {
    return sync::as_origin(sync::you, [&] {
      return d.conn()->execute("UPDATE projects SET account_id = 'usr_o', role = 'viewer' WHERE id = 'prj_1'");
    });
  });
  auto batch = [&](std::string_view words) {
    std::string ops;
    for (int i = 0; i < 50; ++i) {
      ops += fmt::format(R"({}{{"op":"note_update","id":"note_{}","set":{{"text":"{}"}}}})", i ? "," : "", i, words);
    }
    return quorvella_core::canvas::ops::read(quorvella_base::json::parse_strict("[" + ops + "]").value()).value();
  };
  const auto one = batch("other words"), two = batch("words");
  const double checks = qb::median_ms(41, [&] {
    if (!api::may_change_notes(core, "prj_1", one)) throw std::runtime_error("the checks refused");
  });
  int round = 0;
  const double write = qb::median_ms(41, [&] {
    const auto& ops = ++round % 2 ? one : two;
    sync::as_origin(sync::you, [&] {
      return qb::checked([&] {
        return quorvella_core::canvas::write::canvas_apply_as(d, "prj_1", "cnv_a", ops,
                                                              {std::nullopt, std::string(sync::you), std::nullopt});
      });
    });
  });
  qb::figure("a viewer's 50-note batch: the checks' reads", "the write", {checks, qb::peak_kib()},
             {write, qb::peak_kib()});
  std::ifstream load("/proc/loadavg");
  std::string avg;
  std::getline(load, avg);
  fmt::print("load average: {}\n", avg);
  return 0;
}
