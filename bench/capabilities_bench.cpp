// Checking, pricing and building the body of one press, against the row copy every caller
// makes first (`model(id)`), over every catalogue row × aspect × resolution.
#include <chrono>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "bench/bench_clock.hpp"
#include "gen/capabilities/body.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/capabilities/validate.hpp"

namespace caps = quorvella_gen::capabilities;
namespace models = quorvella_gen::models;

namespace {

// The row is borrowed: it points into the vector given to `presses`, which must outlive every
// press and must not grow or move its elements meanwhile.
struct Press {
  const caps::ModelRow* row;
  models::GenSettings settings;
};

// The reference loop over `rows` is what keeps the stored addresses valid after the function
// returns; a loop over copies would leave them dangling. A row with no resolutions yields no
// press.
std::vector<Press> presses(const std::vector<caps::ModelRow>& rows) {
  std::vector<Press> out;
  for (const auto& row : rows) {
    std::vector<std::string> aspects = row.aspects;
    // A row that lists no aspects would otherwise drop out of the loop below, so it gets one press
    // per resolution at 16:9. The push goes to a local copy and leaves the catalogue row as it
    // was.
    if (aspects.empty()) aspects.push_back("16:9");
    for (const auto& aspect : aspects) {
      for (const auto& resolution : row.resolutions) {
        models::GenSettings s;
        s.prompt = "a lighthouse on a cliff at dusk, waves below, gulls";
        s.model_id = row.id;
        s.aspect = aspect;
        s.count = 1;
        s.resolution = resolution;
        if (row.video) s.video = models::VideoSettings{.start = {}, .end = {}, .duration = row.video->default_duration, .sound = true};
        out.push_back({&row, std::move(s)});
      }
    }
  }
  return out;
}

// Nanoseconds per press of the best of `runs` passes.
template <class F>
double ns_per_press(const std::vector<Press>& all, int runs, F&& f) {
  // Larger than any real pass, so the first pass replaces it.
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& p : all) f(p);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / static_cast<double>(all.size()));
  }
  return best;
}

}  // namespace

int main() {
  auto rows = caps::models();
  // `rows` has to stay in scope until the last pass, since the presses point into it.
  auto all = presses(rows);
  const std::vector<std::string_view> no_refs;
  const caps::video::VideoInputs no_inputs;
  constexpr int runs = 200;

  double lookup = ns_per_press(all, runs, [](const Press& p) {
    auto row = caps::model(p.row->id);
    // Keeps the compiler from dropping a result that nothing reads.
    benchmark::DoNotOptimize(row);
  });
  double ours = ns_per_press(all, runs, [&](const Press& p) {
    auto endpoint = caps::validate(*p.row, p.settings);
    auto cost = caps::estimate_cost(*p.row, p.settings);
    benchmark::DoNotOptimize(endpoint);
    benchmark::DoNotOptimize(cost);
    if (p.row->is_video()) {
      auto b = caps::video::video_body(*p.row, p.settings, no_inputs);
      benchmark::DoNotOptimize(b);
    } else {
      auto b = caps::body(*p.row, p.settings, no_refs);
      benchmark::DoNotOptimize(b);
    }
  });

  const long peak = quorvella_bench::peak_kib();
  std::printf("presses: %zu (every row x aspect x resolution), best of %d passes; goal under 10 us and within 3x\n",
              all.size(), runs);
  // Nanoseconds become microseconds here: 8,000 ns is shown as 8 us. Both sides carry the same
  // peak, because they ran in one process.
  quorvella_bench::figure("validate + estimate_cost + body per press", "the model(id) look-up", {ours / 1000, peak},
                          {lookup / 1000, peak}, "us");
  return 0;
}
