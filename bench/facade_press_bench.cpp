// The Generate press through the façade against the same requests to the runner, in one run:
// 1,000 presses from 8 threads, each on a film of its own with a distinct intent, the fake fal
// answering at once. The façade adds the edit right, the composer read, the save gate and the
// composer's clearing; the figure is its cost per press, goal at most 1.3 times the runner's.
// Beside it, how long a write waits for the writer while the presses run (a probe thread takes
// the writer every 200 µs), the writer-hold time the presses impose on everyone else.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/api/films.hpp"
#include "core/api/generate.hpp"
#include "core/open/open.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "core/variants/pool.hpp"
#include "gen/pictures/pictures.hpp"
#include "tests/fakes/fake_fal.hpp"

namespace {

namespace api = quorvella_core::api;
namespace qb = quorvella_bench;
namespace runs = quorvella_core::runs;
using namespace std::chrono_literals;

constexpr int presses = 1000;
constexpr int threads = 8;

template <class T>
T checked(quorvella_core::api::Answer<T> a) {
  if (!a) {
    std::fprintf(stderr, "failed: %s\n", a.error().text.c_str());
    std::exit(1);
  }
  return std::move(a).value();
}

runs::Timing quick() {
  runs::Timing t;
  for (auto& w : t.submit_waits) w /= 1000;
  t.submit_wait_max /= 1000;
  t.poll_wait /= 1000;
  t.poll_wait_max /= 1000;
  t.save_pause /= 10;
  return t;
}

std::string png() {
  quorvella_gen::pictures::Rgba p;
  p.width = 8;
  p.height = 6;
  p.space = quorvella_gen::pictures::ColorSpace::Srgb;
  p.pixels.assign(8 * 6 * 4, 200);
  auto e = quorvella_gen::pictures::encode(p, true);
  if (!e) std::exit(1);
  return std::string(reinterpret_cast<const char*>(e.value().bytes.data()), e.value().bytes.size());
}

quorvella_gen::models::GenSettings settings(int i) {
  quorvella_gen::models::GenSettings s;
  s.prompt = fmt::format("a lighthouse at dusk, take {}", i);
  s.model_id = "nano-banana-2";
  s.aspect = "16:9";
  s.count = 1;
  return s;
}

struct Film {
  std::string id;
  std::string scene;
};

struct Timed {
  double mean_ms = 0;  // per press, as its caller waits for it
  double wall_ms = 0;  // all presses
  double wait_p99_ms = 0;
  double wait_max_ms = 0;
  long peak_kib = 0;
};

// Runs `press(i)` for every i from 8 threads while a probe measures how long a write waits.
template <class F>
Timed timed(const quorvella_core::db::Db& db, F press) {
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  std::thread probe([&] {
    while (!stop.load()) {
      const auto t = std::chrono::steady_clock::now();
      {
        auto w = db.conn();
        (void)w->query_value<std::int64_t>("SELECT 1");
      }
      waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      std::this_thread::sleep_for(200us);
    }
  });
  std::atomic<int> next{0};
  std::vector<double> each(presses);
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
        for (int i = next++; i < presses; i = next++) {
          const auto t0 = std::chrono::steady_clock::now();
          press(i);
          each[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
      });
    });
  }
  for (auto& t : running) t.join();
  Timed out;
  out.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  stop = true;
  probe.join();
  double sum = 0;
  for (double v : each) sum += v;
  out.mean_ms = sum / presses;
  out.wait_p99_ms = qb::p99(waits);
  out.wait_max_ms = *std::max_element(waits.begin(), waits.end());
  out.peak_kib = qb::peak_kib();
  return out;
}

// Waits until every run of the side ended, so the next side starts on a quiet runner.
void settle(const quorvella_core::db::Db& db) {
  for (int i = 0; i < 3000; ++i) {
    auto open = db.read()->query_value<std::int64_t>(
        "SELECT count(*) FROM runs WHERE status IN ('submitting', 'queued', 'running', 'collecting')");
    if (open && open.value() == 0) return;
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "runs didn't end\n");
  std::exit(1);
}

}  // namespace

int main() {
  qb::Scratch scratch("facade_press");
  quorvella_test::FakeFal fal("fal-bench-key", 64);
  fal.file("p0.png", png());
  fal.lifecycle({"COMPLETED"});

  auto opened = quorvella_core::open::open_account(scratch.path() / "quorvella.db");
  if (!opened) return 1;
  const quorvella_core::db::Db db = opened.value();
  quorvella_core::runtime::Runtime rt(4);
  runs::Runner runner(db, quick(), rt.executor(), rt.blocking());
  const std::string base = fal.base();
  auto client = quorvella_gen::fal::FalClient::make(rt.executor(), "fal-bench-key", {base, base, base, 10s, 120s});
  if (!client) return 1;
  runner.set_fal(client.value());
  api::Core core{db,      quorvella_core::hub::Hub(),         runner, nullptr, scratch.path() / "films",
                 quorvella_core::variants::start(db, 0), false,  nullptr, nullptr, &rt};

  // One film per press on each side, its composer filled as the person left it.
  auto films = [&](const char* name) {
    std::vector<Film> out;
    for (int i = 0; i < presses + 20; ++i) {
      quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
        auto p = checked(api::create_project(core, fmt::format("{} {}", name, i)));
        auto scene = db.read()->query_value<std::string>(
            "SELECT id FROM scenes WHERE project_id = ?1 AND kind = 'scene'", p.id);
        checked(api::send_to_generator(core, p.id, settings(i)));
        out.push_back({p.id, scene.value()});
      });
    }
    return out;
  };
  const std::vector<Film> ours_films = films("Façade");
  const std::vector<Film> ref_films = films("Runner");

  auto facade_press = [&](const Film& f, int i) {
    checked(api::generate(core, f.id, f.scene, fmt::format("facade-{}", i), std::nullopt));
  };
  auto runner_press = [&](const Film& f, int i) {
    runs::RunRequest r;
    r.intent_id = fmt::format("runner-{}", i);
    r.scene_id = f.scene;
    r.project_id = f.id;
    r.origin = "user";
    r.settings = settings(i);
    auto made = runner.create(r);
    if (!made) {
      std::fprintf(stderr, "failed: %s\n", made.error().to_string().c_str());
      std::exit(1);
    }
  };
  // Warm-up on films of their own: statement caches, the HTTP pool, the blocking pool.
  for (int i = 0; i < 20; ++i) {
    quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
      facade_press(ours_films[presses + i], presses + i);
      runner_press(ref_films[presses + i], presses + i);
    });
  }
  settle(db);

  const Timed ref = timed(db, [&](int i) { runner_press(ref_films[i], i); });
  settle(db);
  const Timed ours = timed(db, [&](int i) { facade_press(ours_films[i], i); });
  settle(db);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("goal: the façade's press at most 1.3 times the runner's create\n");
  qb::figure(fmt::format("{} presses from {} threads through api::generate, per press", presses, threads),
             "the same requests to Runner::create", {ours.mean_ms, ours.peak_kib}, {ref.mean_ms, ref.peak_kib});
  std::printf("all presses: ours %.1f ms, reference %.1f ms\n", ours.wall_ms, ref.wall_ms);
  std::printf("a write's wait for the writer meanwhile: ours p99 %.2f ms, max %.2f ms; reference p99 %.2f ms, max "
              "%.2f ms\n",
              ours.wait_p99_ms, ours.wait_max_ms, ref.wait_p99_ms, ref.wait_max_ms);
  std::printf("machine load (1, 5, 15 min): %.1f %.1f %.1f on %u processors\n", load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  return 0;
}
