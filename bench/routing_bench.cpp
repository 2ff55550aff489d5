// A quote under the cached table (the copy `table` hands out included) against pricing the
// same table held by reference; and the model list's per-call `makers` + `narrow` over the
// catalogue.
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "bench/bench_clock.hpp"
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

  // Rounds alternate between the sides of each figure so that a busy machine weighs on both
  // alike; best of each.
  double by_ref = 1e300;
  double quoted = 1e300;
  for (int round = 0; round < 100; ++round) {
    by_ref = std::min(by_ref, ns_per_call(2000, [&] { benchmark::DoNotOptimize(routing::price(*held, row, s)); }));
    quoted = std::min(quoted, ns_per_call(2000, [&] { benchmark::DoNotOptimize(routing::quote(core, row, s)); }));
  }
  double listed = 1e300;
  double listed_by_ref = 1e300;
  for (int round = 0; round < 50; ++round) {
    listed = std::min(listed, ns_per_call(200, [&] {
      auto t = routing::table(core);
      for (const auto& r : rows) {
        if (t->makers(r).empty()) continue;
        benchmark::DoNotOptimize(t->narrow(r));
      }
    }));
    listed_by_ref = std::min(listed_by_ref, ns_per_call(200, [&] {
      for (const auto& r : rows) {
        if (held->makers(r).empty()) continue;
        benchmark::DoNotOptimize(held->narrow(r));
      }
    }));
  }

  const long peak = quorvella_bench::peak_kib();
  std::printf("goal: a quote at most 1.2x the price by reference\n");
  quorvella_bench::figure("quote under a 500-route table", "price on the same table held by reference",
                          {quoted / 1000, peak}, {by_ref / 1000, peak}, "us");
  quorvella_bench::figure(fmt::format("makers + narrow over {} rows per model list", rows.size()),
                          "the same on the table held by reference", {listed / 1000, peak}, {listed_by_ref / 1000, peak},
                          "us");
  return 0;
}
