// A quote under the cached table (the copy `table` hands out included) against pricing the
// same table held by reference; and the model list's per-call `makers` + `narrow` over the
// catalogue.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "core/routing/routing.hpp"
#include "gen/capabilities/catalogue.hpp"

namespace caps = quorvella_gen::capabilities;
namespace routes = quorvella_gen::routes;
namespace routing = quorvella_core::routing;

namespace {

template <class F>
double ns_per_call(int calls, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

int main() {
  auto rows = caps::models();
  // 500 routes of other models, then one priced same-picture route of the priced model.
  boost::json::array list;
  for (int i = 0; i < 500; ++i) {
    list.push_back(boost::json::object{{"model", "model-" + std::to_string(i)}, {"provider", "magnific"}, {"verified", true},
                                       {"price", boost::json::object{{"per_image", boost::json::object{{"1K", 0.01}}}}}});
  }
  boost::json::value doc = {{"table", {{"routes", list}, {"policy", {{"providers", {{"fal", true}, {"magnific", true}}}}}}}};
  routing::Context core;
  core.folder = "/nonexistent/films";  // signed out: nothing is fetched
  routing::take(core.folder, core.hub, doc);
  auto held = routing::table(core);

  caps::ModelRow row = caps::model("nano-banana-2").value();
  quorvella_gen::models::GenSettings s;
  s.prompt = "a lighthouse";
  s.model_id = row.id;
  s.aspect = "16:9";
  s.count = 1;

  // Rounds alternate between the two so that a busy machine weighs on both alike; best of each.
  double by_ref = 1e300;
  double quoted = 1e300;
  for (int round = 0; round < 100; ++round) {
    by_ref = std::min(by_ref, ns_per_call(2000, [&] { benchmark::DoNotOptimize(routing::price(*held, row, s)); }));
    quoted = std::min(quoted, ns_per_call(2000, [&] { benchmark::DoNotOptimize(routing::quote(core, row, s)); }));
  }
  double listed = 1e300;
  for (int round = 0; round < 50; ++round) listed = std::min(listed, ns_per_call(200, [&] {
    auto t = routing::table(core);
    for (const auto& r : rows) {
      if (t->makers(r).empty()) continue;
      benchmark::DoNotOptimize(t->narrow(r));
    }
  }));

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("quote under a 500-route table:     %.2f us\n", quoted / 1000);
  std::printf("price on the same table by reference: %.2f us (reference)\n", by_ref / 1000);
  std::printf("ratio: %.2fx (goal: at most 1.2x)\n", quoted / by_ref);
  std::printf("makers + narrow over %zu rows: %.2f us per model list\n", rows.size(), listed / 1000);
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
