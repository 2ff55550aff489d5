// Cost of making identifiers and stamps, which every inserted row pays.
#include <benchmark/benchmark.h>

#include "core/db/time.hpp"
#include "core/repo/ids.hpp"

static void new_id(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvella_core::repo::new_id("img"));
}
BENCHMARK(new_id)->Threads(1)->Threads(4);

static void now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvella_core::db::now());
}
BENCHMARK(now);
