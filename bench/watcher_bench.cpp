// One pass of the unanswered-press watcher over 1,000 unanswered presses of 3 runs each, on the
// fake generation service: the requests made and the time, against a pass that asks the service
// about every run (the same list, the same writes, one question per run).

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/db/time.hpp"
#include "core/runs/notes.hpp"
#include "core/runtime/runtime.hpp"
#include "core/open/open.hpp"
#include "gen/press/press.hpp"
#include "server/server.hpp"
#include "tests/fakes/service_engine.hpp"

namespace {

namespace cg = quorvella_core::cloud_gen;
namespace asio = boost::asio;

// Together with `jobs` this seeds 1,000 × 3 = 3,000 runs, which bounds the reference at 3,000
// requests a pass.
constexpr int presses = 1000;
constexpr int jobs = 3;

// The reference: every run asked about on its own, settled as the watcher settles it.
asio::awaitable<quorvella_core::Result<void>> per_run(cg::Core core) {
  // The list comes from the same call whichever run it holds, and an error in reading it ends the
  // pass before any request.
  auto listed = cg::unanswered(core);
  if (!listed) co_return listed.error();
  for (const auto& u : listed.value()) {
    // A run under this age is passed over without a request or a write.
    if (u.age < cg::young_age) continue;
    auto got = co_await core.sync->request("GET", "/v1/generations/" + u.intent, std::nullopt);
    // `got` holds either a response or something else, and get_if gives null for the latter. So a
    // request without a response falls through to `unsure`, just as a status other than 200 does.
    const auto* r = std::get_if<cg::Resp>(&got);
    if (r != nullptr && r->status == 200) continue;
    // A failed write stops the whole pass, so a pass that returns success has settled every run it
    // didn't skip.
    auto marked = cg::units::unsure(core.db, u.run_id);
    if (!marked) co_return marked.error();
  }
  co_return quorvella_core::success();
}

// Results have no empty state, so the future carries an optional.
asio::awaitable<std::optional<quorvella_core::Result<void>>> held(asio::awaitable<quorvella_core::Result<void>> a) {
  co_return co_await std::move(a);
}

// Fills the database with one project and its unanswered runs; the first statement that fails
// throws, as figures on a half-filled table would mean nothing.
void seed(const quorvella_core::db::Db& db) {
  auto c = db.conn();
  auto ok = [](const quorvella_core::Result<void>& r) {
    if (!r) throw std::runtime_error(r.error().to_string());
  };
  ok(c->exec("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) "
             "VALUES ('prj_b', 'Bench', 'bench', '/tmp/b', '/tmp/b/context.md', '2026-01-01T00:00:00.000000000Z', 'acc')"));
  // One transaction around all 3,000 inserts, so the seeding pays for one commit instead of one
  // per row.
  ok(c->exec("BEGIN"));
  const std::string settings = R"({"prompt":"p","model_id":"ltx-2.5-fast","aspect":"auto","count":1,"references":[]})";
  for (int p = 0; p < presses; ++p) {
    // The press number fills the last twelve digits, so press 7 ends in 000000000007 and no two
    // presses share an intent.
    const std::string intent = fmt::format("00000000-0000-4000-8000-{:012d}", p);
    for (std::uint32_t n = 0; n < jobs; ++n) {
      // Each job's intent comes from the press's intent and its index, and the run id from the
      // job's intent in turn. The row stores the job's intent, which `per_run` later asks the
      // service about.
      const std::string job = quorvella_gen::press::job_intent(intent, n);
      // Values bind by number, not by where they stand in the statement: ?5, the starting note,
      // fills `status_note`, and ?4, the time now, fills `updated_at`. `created_at` is set 60
      // seconds back.
      auto r = c->execute("INSERT INTO runs (id, project_id, prompt, model_id, settings_json, status, status_note, "
                          "origin, intent_id, created_at, updated_at) VALUES (?1, 'prj_b', 'p', 'ltx-2.5-fast', ?2, "
                          "'submitting', ?5, 'user', ?3, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-60 seconds'), ?4)",
                          quorvella_gen::press::run_id(job), settings, job, quorvella_core::db::now(),
                          quorvella_core::runs::notes::starting);
      if (!r) throw std::runtime_error(r.error().to_string());
    }
  }
  ok(c->exec("COMMIT"));
}

}  // namespace

int main() {
  quorvella_core::runtime::Runtime rt(2);
  quorvella_bench::Scratch dir("watcher");
  auto opened = quorvella_core::open::open_account(dir.path() / "bench.db");
  if (!opened) {
    fmt::print("open failed: {}\n", opened.error());
    return 1;
  }
  auto db = opened.value();
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] { seed(db); });

  // The service runs inside this process, so its list of received requests can be read directly to
  // count them.
  quorvella_server::Options serving;
  serving.threads = 4;
  auto server = quorvella_server::Server::start(serving);
  if (!server) {
    fmt::print("the server didn't start: {}\n", server.error());
    return 1;
  }
  auto& service = *server.value();
  auto engine = std::make_shared<quorvella_test::ServiceEngine>(rt.executor(), service);
  cg::Core core{db};
  core.folder = dir.path();
  core.runtime = &rt;
  // Both kinds of pass send through this one engine to the same service, so their requests land in
  // one list.
  core.sync = engine;

  // A pass rewrites the notes of the runs it settles. Putting the starting note back on every run
  // gives the next pass the same work; without it, later passes could find less to do.
  auto reset = [&] {
    quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
      auto r = db.conn()->execute("UPDATE runs SET status_note = ?1", quorvella_core::runs::notes::starting);
      if (!r) throw std::runtime_error(r.error().to_string());
    });
  };
  // Takes a function that makes the coroutine, not the coroutine itself: an awaitable runs only
  // once, and each repeat needs a new one, made after the reset. The main thread blocks on the
  // future while the runtime's threads do the work.
  auto pass = [&](auto make) {
    reset();
    auto r = asio::co_spawn(rt.executor(), held(make()), asio::use_future).get();
    if (!*r) throw std::runtime_error(r->error().to_string());
  };

  // The list also holds earlier requests, so each side is a difference: ours is the growth over
  // the first pass, the reference what came after that.
  const std::size_t before = service.requests().size();
  pass([&] { return cg::check_unanswered(core, cg::abandon_age); });
  const std::size_t ours_requests = service.requests().size() - before;
  pass([&] { return per_run(core); });
  const std::size_t ref_requests = service.requests().size() - before - ours_requests;

  quorvella_bench::Side ours, ref;
  // Each timed round includes its reset, the same cost on both sides. The requests were counted
  // above, so these extra rounds don't enter the ratio.
  ours.ms = quorvella_bench::median_ms(5, [&] { pass([&] { return cg::check_unanswered(core, cg::abandon_age); }); });
  ours.peak_kib = quorvella_bench::peak_kib();
  ref.ms = quorvella_bench::median_ms(5, [&] { pass([&] { return per_run(core); }); });
  ref.peak_kib = quorvella_bench::peak_kib();
  fmt::print("requests per pass: ours {}, reference (one per run) {}, ratio {:.2f}\n", ours_requests, ref_requests,
             static_cast<double>(ours_requests) / static_cast<double>(ref_requests));
  quorvella_bench::figure("watcher pass over 1,000 unanswered 3-run presses", "asking per run", ours, ref);
  return 0;
}
