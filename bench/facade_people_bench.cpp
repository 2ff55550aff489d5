// A film's members list of 500 people through the façade (`api::project_members`: the core's
// copy, the services' context, the answer's wording) against the same `sharing::members` call
// alone, in turns in one run, over the sync engine's request to the local API server in memory.
// The photos are here already, so both sides read them from disk only. Goal: at most 1.1 times.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_clock.hpp"
#include "bench/members_film.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/people.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/members.hpp"
#include "core/sharing/sharing.hpp"
#include "core/variants/pool.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace {

namespace api = quorvella_core::api;
namespace qb = quorvella_bench;
namespace sharing = quorvella_core::sharing;
using qb::members_film::film;
using qb::members_film::members_in;

constexpr int people = 500;
constexpr int runs = 31;


}  // namespace

int main() {
  const qb::Scratch scratch("facade_people");
  auto server = qb::members_film::started_server();
  const quorvella_core::db::Db db = qb::opened(scratch.path() / "quorvella.db");
  quorvella_core::runtime::Runtime rt(4);
  const std::string token = qb::members_film::seat_owner(db, *server);
  auto engine = qb::members_film::engine_of(db, *server, rt, token, scratch.path() / "films");
  api::Core core{db,      quorvella_core::hub::Hub(), quorvella_core::runs::Runner(db, {}, rt.executor(), rt.blocking()),
                 nullptr, scratch.path() / "films",  quorvella_core::variants::start(db, 0),
                 false,   engine,                    nullptr,
                 &rt};
  core.ca_file = server->ca_file().string();
  const sharing::Context context = api::sharing_of(core);
  if (!qb::members_film::invite(rt, db, context, *server, people)) return 1;

  auto ours = [&] {
    auto got = quorvella_test::await(rt.executor(), api::project_members(core, film));
    if (!got || members_in(got.value()) != people + 1) {
      std::fprintf(stderr, "the façade's list: %s\n", got ? "short" : got.error().text.c_str());
      std::exit(1);
    }
  };
  auto reference = [&] {
    auto got = quorvella_test::await(rt.executor(), sharing::members(context, film));
    if (!got || members_in(got.value()) != people + 1) {
      std::fprintf(stderr, "the service's list is wrong\n");
      std::exit(1);
    }
  };
  // The first of each, not counted, fetches the photos' freshness marks and warms the connections.
  const auto [ours_ms, reference_ms] = qb::medians_in_turns(runs, ours, reference);
  qb::figure("api::project_members of a 500-member film", "sharing::members alone", {ours_ms, qb::peak_kib()},
             {reference_ms, qb::peak_kib()});
  return 0;
}
