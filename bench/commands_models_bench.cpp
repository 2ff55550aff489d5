// "list_models" (the whole catalogue, no sync engine) through the page's dispatcher, answered as
// the JSON text the page receives, against `api::list_models` and `json::write` of the same rows
// on the caller's thread. Rounds of 200 calls each way in turns, medians of 15 rounds; the goal is
// at most 1.2 times the direct call.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/page_core.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/generate.hpp"
#include "gen/capabilities/model_row_json.hpp"

namespace {

namespace api = quorvella_core::api;
namespace json = boost::json;
namespace qb = quorvella_bench;

constexpr int per_round = 200;
constexpr int rounds = 15;

}  // namespace

int main() {
  qb::Scratch scratch("commands_models");
  qb::PageCore page(qb::opened(scratch.path() / "quorvella.db"), scratch.path() / "films");

  std::size_t through_bytes = 0;
  std::size_t direct_bytes = 0;
  auto through = [&] {
    auto [ok, text] = page.call("list_models", json::object{});
    if (!ok) {
      std::fprintf(stderr, "list_models: %s\n", text.c_str());
      std::exit(1);
    }
    through_bytes = text.size();
  };
  auto direct = [&] {
    const auto rows = api::list_models(*page.core);
    json::array out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(quorvella_gen::capabilities::to_json(row));
    direct_bytes = quorvella_base::json::write(out).size();
  };

  through();
  direct();
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(qb::median_ms(1, [&] {
      for (int i = 0; i < per_round; ++i) through();
    }));
    theirs.push_back(qb::median_ms(1, [&] {
      for (int i = 0; i < per_round; ++i) direct();
    }));
  }
  if (through_bytes != direct_bytes) {
    std::fprintf(stderr, "the answers differ: %zu bytes against %zu\n", through_bytes, direct_bytes);
    return 1;
  }
  const long peak = qb::peak_kib();
  qb::figure("list_models through the dispatcher, 200 calls", "api::list_models and json::write on the caller's thread",
             qb::Side{qb::median(ours), peak}, qb::Side{qb::median(theirs), peak});
  return 0;
}
