// "list_models" (the whole catalogue, no sync engine) through the page's dispatcher, answered as
// the JSON text the page receives, against `api::list_models` and `json::write` of the same rows
// on the caller's thread. Rounds of 200 calls each way in turns, medians of 15 rounds; the goal is
// at most 1.2 times the direct call.
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/commands/command.hpp"
#include "app/commands/dispatch.hpp"
#include "app/platform/state.hpp"
#include "app/startup/core.hpp"
#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/core.hpp"
#include "core/api/generate.hpp"
#include "core/runtime/runtime.hpp"
#include "core/variants/pool.hpp"
#include "gen/capabilities/model_row_json.hpp"

namespace {

namespace api = quorvella_core::api;
namespace json = boost::json;
namespace platform = quorvella_app::platform;
namespace qb = quorvella_bench;

constexpr int per_round = 200;
constexpr int rounds = 15;

}  // namespace

int main() {
  qb::Scratch scratch("commands_models");
  auto d = qb::opened(scratch.path() / "quorvella.db");
  quorvella_core::runtime::Runtime rt;
  auto core = std::make_shared<api::Core>(api::Core{
      d, quorvella_core::hub::Hub(),
      quorvella_core::runs::Runner(d, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()), nullptr,
      scratch.path() / "films", quorvella_core::variants::start(d, 0), false, nullptr, nullptr, &rt});
  platform::State state;
  state.manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{
      std::make_shared<quorvella_core::hub::Hub>(core->hub), core,
      std::shared_ptr<quorvella_core::runtime::Runtime>(std::shared_ptr<void>(), &rt)}));
  quorvella_app::commands::Dispatcher dispatcher(rt, [&] { return &state; }, quorvella_app::commands::Services{});

  std::size_t through_bytes = 0;
  std::size_t direct_bytes = 0;
  auto through = [&] {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    dispatcher.invoke("list_models", json::object{},
                      platform::Answer([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }));
    auto [ok, text] = future.get();
    if (!ok) {
      std::fprintf(stderr, "list_models: %s\n", text.c_str());
      std::exit(1);
    }
    through_bytes = text.size();
  };
  auto direct = [&] {
    const auto rows = api::list_models(*core);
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
