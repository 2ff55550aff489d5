// "project_members" of a film with 500 members through the page's dispatcher (the row, the
// awaited task, the façade, the sync engine's request, the photos, the answer's JSON text) against
// a bare HTTP client's GET of the same list and `json::write` of what it read, in turns in one
// run, against the local API server in memory. Every photo is here already, so the command reads
// them from disk only. Goal: at most 1.3 times.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/members_film.hpp"
#include "bench/page_core.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/people.hpp"
#include "core/sharing/sharing.hpp"
#include "gen/http/client.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace {

namespace api = quorvella_core::api;
namespace asio = boost::asio;
namespace http = quorvella_gen::http;
namespace qb = quorvella_bench;
namespace sharing = quorvella_core::sharing;
using qb::members_film::film;

constexpr int people = 500;
constexpr int runs = 31;


// The members a command's JSON text holds.
std::size_t members_in(const std::string& text) {
  auto parsed = quorvella_base::json::parse_strict(text);
  return parsed ? qb::members_film::members_in(parsed.value()) : 0;
}

}  // namespace

int main() {
  const qb::Scratch scratch("commands_people");
  auto server = qb::members_film::started_server();
  const quorvella_core::db::Db db = qb::opened(scratch.path() / "quorvella.db");
  qb::PageCore page(db, scratch.path() / "films");
  const std::string token = qb::members_film::seat_owner(db, *server);
  page.core->sync = qb::members_film::engine_of(db, *server, page.rt, token, scratch.path() / "films");
  page.core->ca_file = server->ca_file().string();
  const sharing::Context context = api::sharing_of(*page.core);
  if (!qb::members_film::invite(page.rt, db, context, *server, people)) return 1;

  const boost::json::object args{{"projectId", film}};
  auto ours = [&] {
    auto [ok, text] = page.call("project_members", args);
    if (!ok || members_in(text) != people + 1) {
      std::fprintf(stderr, "the command's list: %s\n", ok ? "short" : text.c_str());
      std::exit(1);
    }
  };
  const http::Client client(page.rt.executor(), http::Options{.ca_file = server->ca_file().string()});
  const std::string url = server->base() + sharing::path(film, "");
  auto get = [&]() -> asio::awaitable<std::string> {
    http::Request request;
    request.url = url;
    // The same headers the sync engine's transport sends: the server refuses a request without them.
    request.header("x-quorvella-protocol", "1").header("x-quorvella-app", "0.4.5");
    request.header("authorization", "Bearer " + token);
    auto got = co_await client.send(std::move(request));
    if (!got || got.value().status != 200) co_return std::string();
    auto parsed = quorvella_base::json::parse_strict(got.value().body);
    co_return parsed ? quorvella_base::json::write(parsed.value()) : std::string();
  };
  auto reference = [&] {
    const std::string text = quorvella_test::await(page.rt.executor(), get());
    if (members_in(text) != people + 1) {
      std::fprintf(stderr, "the bare GET's list is wrong\n");
      std::exit(1);
    }
  };
  // The first of each, not counted, fetches the photos' freshness marks and warms the connections.
  const auto [ours_ms, reference_ms] = qb::medians_in_turns(runs, ours, reference);
  qb::figure("project_members of a 500-member film through the dispatcher", "a bare HTTP GET and json::write",
             {ours_ms, qb::peak_kib()}, {reference_ms, qb::peak_kib()});
  return 0;
}
