// The canvas and view-memory commands through the page's dispatcher on a real core. A batch
// of 500 node moves sent as JSON text (parsed, matched, decoded, run on the blocking pool and
// answered) against `api::canvas_apply` with the same operations already decoded, and the
// decoder's share of the command's time; then 1,000 view-memory patches from 8 threads through
// the dispatcher against `api::patch_view_state` on 8 threads.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/commands/dispatch.hpp"
#include "app/platform/state.hpp"
#include "app/startup/core.hpp"
#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/canvas.hpp"
#include "core/canvas/ops.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"

namespace {

namespace api = quorvella_core::api;
namespace commands = quorvella_app::commands;
namespace json = boost::json;
namespace qb = quorvella_bench;
namespace sync = quorvella_core::sync;
using Clock = std::chrono::steady_clock;

constexpr int nodes = 500;
constexpr int threads = 8;
constexpr int patches = 1000;

std::string seed(const std::filesystem::path& film) {
  return fmt::format(R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '{0}', '{0}/context.md', 'x');
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_a', 'prj_1', NULL, 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1)
INSERT INTO canvas_nodes (id, canvas_id, kind, z, created_at, updated_at)
SELECT 'n_' || i, 'cnv_a', 'group', 0, 'x', 'x' FROM n;
COMMIT;
)sql",
                     film.string(), nodes);
}

// The arguments of a batch that moves every node to x = `round`, as the page writes them.
std::string batch_text(int round) {
  std::string ops;
  for (int i = 0; i < nodes; ++i) {
    ops += fmt::format(R"({}{{"op":"update","id":"n_{}","set":{{"x":{},"y":{}}}}})", i ? "," : "", i, round, i);
  }
  return fmt::format(R"({{"projectId":"prj_1","canvasId":"cnv_a","ops":[{}]}})", ops);
}

// Calls through the dispatcher and waits for the answer; a refusal ends the benchmark.
std::string call(commands::Dispatcher& d, std::string_view name, const json::value& args) {
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto got = answered->get_future();
  d.invoke(name, args, quorvella_app::platform::PageCallback([answered](bool ok, std::string text) {
             answered->set_value({ok, std::move(text)});
           }));
  auto [ok, text] = got.get();
  if (!ok) throw std::runtime_error(std::string(name) + ": " + text);
  return text;
}

// `patches` calls over `threads` threads, each patching a key of its own; calls per second.
template <class F>
double per_second(F patch) {
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < patches / threads; ++i) patch(json::object{{fmt::format("quorvella.tree.t{}", t), i}});
    });
  }
  for (auto& t : running) t.join();
  return patches / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  qb::Scratch scratch("commands_canvas");
  const auto film = scratch.path() / "films" / "film";
  std::filesystem::create_directories(film);
  auto d = qb::seeded_db(scratch.path() / "quorvella.db", seed(film));
  quorvella_core::runtime::Runtime rt(2, 16);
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
  // The bench owns the core and its run-time; the registered handles only point at them.
  quorvella_app::platform::State state;
  state.manage(std::make_shared<quorvella_app::Core>(
      quorvella_app::Core{std::make_shared<quorvella_core::hub::Hub>(core.hub),
                          std::shared_ptr<const api::Core>(std::shared_ptr<void>(), &core),
                          std::shared_ptr<quorvella_core::runtime::Runtime>(std::shared_ptr<void>(), &rt)}));
  commands::Dispatcher dispatcher(rt, [&] { return &state; }, commands::Services{});

  // Every round moves the nodes somewhere new, so each batch writes all 500.
  constexpr int runs = 31;
  std::vector<std::string> texts;
  for (int round = 0; round < 2 * runs + 2; ++round) texts.push_back(batch_text(round));
  int round = 0;
  const double through = qb::median_ms(runs, [&] {
    call(dispatcher, "canvas_apply", quorvella_base::json::parse_strict(texts[round++]).value());
  });
  std::vector<std::vector<quorvella_core::canvas::ops::CanvasOp>> decoded;
  for (std::size_t i = round; i < texts.size(); ++i) {
    const json::value v = quorvella_base::json::parse_strict(texts[i]).value();
    decoded.push_back(quorvella_core::canvas::ops::read(v.at("ops")).value());
  }
  std::size_t next = 0;
  const double direct = qb::median_ms(runs, [&] {
    sync::as_origin(sync::you, [&] {
      auto a = api::canvas_apply(core, "prj_1", "cnv_a", decoded[next++], std::nullopt, std::nullopt);
      if (!a) throw std::runtime_error(a.error().text);
    });
  });
  const double decoding = qb::median_ms(runs, [&] {
    const json::value v = quorvella_base::json::parse_strict(texts[0]).value();
    if (!quorvella_core::canvas::ops::read(v.at("ops"))) throw std::runtime_error("the batch didn't read");
  });
  qb::figure("canvas_apply of 500 operations as JSON text through the dispatcher",
             "api::canvas_apply, operations already decoded", {through, qb::peak_kib()}, {direct, qb::peak_kib()});
  fmt::print("the text's parse and the operations' decoding: {:.2f} ms, {:.0f}% of the command\n", decoding,
             100 * decoding / through);

  const double ours = per_second(
      [&](const json::object& patch) { call(dispatcher, "patch_view_state", json::object{{"patch", patch}}); });
  const double ref = per_second([&](const json::object& patch) {
    sync::as_origin(sync::you, [&] {
      if (!api::patch_view_state(core, patch)) throw std::runtime_error("the patch was refused");
    });
  });
  qb::figure("1,000 patch_view_state from 8 threads through the dispatcher, calls per second",
             "api::patch_view_state on 8 threads", {ours, qb::peak_kib()}, {ref, qb::peak_kib()}, "calls/s");
  std::ifstream load("/proc/loadavg");
  std::string avg;
  std::getline(load, avg);
  fmt::print("load average: {}\n", avg);
  return 0;
}
