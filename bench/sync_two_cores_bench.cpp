// Two cores of one person syncing through the local server over TLS: 10,000 edits made on A as
// fast as it takes them (each its own unit of work under "you", as a command writes it), with
// both engines running and their doorbells up: the time from the first edit until B holds all.
// The reference: the same edits with no engine running, then one push on A and one pull on B
// called by hand, timed from the first edit too. Goal: at most 1.5 times the reference.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/start.hpp"
#include "server/server.hpp"
#include "tests/support/fixed_token.hpp"

namespace {

namespace net = quorvella_core::sync::net;
namespace worker = quorvella_core::sync::worker;
namespace live = quorvella_core::sync::live;
namespace sync = quorvella_core::sync;
using clock_type = std::chrono::steady_clock;

// Loop bound of make_edits and the note count both halves of main look for on B. Each half starts
// its own server and opens fresh databases, so the same ids can be written in both.
constexpr int edits = 10'000;

// Counts the requests a core sends.
class Counted final : public net::Transport {
 public:
  explicit Counted(std::shared_ptr<net::Transport> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<net::Called> call(net::Req req) override {
    // Counted before the inner call is awaited, so a request that fails is in the figure too.
    requests.fetch_add(1);
    co_return co_await inner_->call(std::move(req));
  }
  // Atomic because coroutines on the runtime's four threads may raise it while main reads it.
  std::atomic<std::uint64_t> requests{0};

 private:
  std::shared_ptr<net::Transport> inner_;
};

template <class T>
T await(quorvella_core::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  // Runs the task on the runtime's threads and blocks the caller on the future; an exception in
  // the task comes out of get(). Call it from outside the runtime, or the wait takes up one of its
  // threads.
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

struct Computer {
  // The comma expression creates the folder before the database inside it is opened.
  Computer(quorvella_server::Server& server, const std::filesystem::path& folder)
      : dir(folder),
        d(quorvella_bench::opened((std::filesystem::create_directories(folder), folder / "quorvella.db"))),
        counted(std::make_shared<Counted>(
            std::make_shared<net::Http>(rt.executor(), server.base(), "0.4.5", server.ca_file().string()))),
        token(std::make_shared<quorvella_test::FixedToken>(server.token_for("user-1"))),
        engine(worker::Engine::make(d, hub, counted, token, folder / "films", rt.blocking())) {
    as(sync::pull, "INSERT INTO settings (key, value) VALUES ('user_id', 'user-1')");
  }
  void as(sync::Origin origin, const std::string& sql) const {
    sync::as_origin(origin, [&] { quorvella_bench::checked([&] { return d.conn()->execute(sql); }); });
  }
  void pass(bool full) {
    if (auto stop = await(rt, engine->run(full))) std::fprintf(stderr, "pass: %s\n", worker::debug(*stop).c_str());
  }
  std::int64_t notes() const { return quorvella_bench::checked([&] { return d.read()->query_value<std::int64_t>("SELECT count(*) FROM notes"); }); }

  std::filesystem::path dir;
  quorvella_core::db::Db d;
  // Declared ahead of counted and engine because members are built in this order and both are
  // given parts of it. Destruction goes the other way, so the runtime outlasts those members.
  quorvella_core::runtime::Runtime rt{4};
  quorvella_core::hub::Hub hub;
  std::shared_ptr<Counted> counted;
  std::shared_ptr<quorvella_test::FixedToken> token;
  std::shared_ptr<worker::Engine> engine;
};

// A's film with a scene and its canvas, pushed; B takes it.
void film_on_both(Computer& a, Computer& b) {
  a.as(sync::you, "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                  "('prj_t', 'Trip', 'trip', '" + (a.dir / "films/trip").string() + "', '" +
                      (a.dir / "films/trip/context.md").string() + "', 't0', 'user-1', 'owner')");
  a.as(sync::you, "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_1', 'prj_t', 'S01', 't', 't')");
  a.as(sync::you, "INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES "
                  "('cnv_scn_1', 'prj_t', 'scn_1', 't', 't')");
  // A goes first, and await blocks until its pass ends, so B's pass doesn't ask the server before
  // A has had its turn.
  a.pass(false);
  b.pass(true);
}

void make_edits(Computer& a) {
  for (int i = 0; i < edits; ++i) {
    // i serves as id, x position and text: edit 7 is nte_7 at x = 7 with the text 'note 7'. One
    // statement per call keeps the edits separate; joining them in a batch would change what is
    // measured.
    a.as(sync::you, fmt::format("INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, author_id, created_at, "
                                "updated_at) VALUES ('nte_{0}', 'prj_t', 'cnv_scn_1', {0}, 0, 'note {0}', 'Ada', 'user-1', "
                                "'t', 't')",
                                i));
  }
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  quorvella_bench::Scratch scratch("sync-two-cores");

  double running = 0;
  std::uint64_t passes_a = 0, passes_b = 0, requests_a = 0, requests_b = 0;
  {
    // Declared before the computers, so at the end of the block they are destroyed first and the
    // server last, all before the reference starts.
    auto server = quorvella_server::Server::start();
    if (!server) {
      std::fprintf(stderr, "server: %s\n", server.error().c_str());
      return 1;
    }
    Computer a(*server.value(), scratch.path() / "a1");
    Computer b(*server.value(), scratch.path() / "b1");
    film_on_both(a, b);
    // Taken after the setup passes and before the engines start: the differences below leave out
    // film_on_both but include whatever the engines do on starting up.
    const std::uint64_t a0 = a.counted->requests, b0 = b.counted->requests;
    const std::uint64_t pa0 = a.engine->passes, pb0 = b.engine->passes;
    for (Computer* c : {&a, &b}) {
      worker::Handle handle = worker::start(c->rt, c->engine);
      live::Options o;
      o.socket.app_version = "0.4.5";
      o.socket.ca_file = server.value()->ca_file().string();
      live::start(c->rt, server.value()->base(), c->token, handle, o);
    }
    // One doorbell for each live::start above. The clock starts only after this wait, or
    // connecting would count as syncing.
    server.value()->wait_doorbells(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto t0 = clock_type::now();
    make_edits(a);
    const double made = seconds_since(t0);
    // B's own database is polled, so the end can be seen late by about one 5 ms sleep and a count.
    // The 600 s limit runs from the first edit, so making the edits uses part of it.
    while (b.notes() < edits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (seconds_since(t0) > 600) {
        std::fprintf(stderr, "B holds %lld notes after 600 s\n", static_cast<long long>(b.notes()));
        return 1;
      }
    }
    running = seconds_since(t0);
    passes_a = a.engine->passes - pa0;
    passes_b = b.engine->passes - pb0;
    requests_a = a.counted->requests - a0;
    requests_b = b.counted->requests - b0;
    std::printf("engines running: edits made in %.2f s; B holds all %d after %.2f s\n", made, edits, running);
  }

  double by_hand = 0;
  {
    auto server = quorvella_server::Server::start();
    if (!server) return 1;
    Computer a(*server.value(), scratch.path() / "a2");
    Computer b(*server.value(), scratch.path() / "b2");
    film_on_both(a, b);
    const auto t0 = clock_type::now();
    make_edits(a);
    const auto headers = net::Headers{{"authorization", "Bearer " + server.value()->token_for("user-1")}};
    // Awaited to its end before the pull begins, so B pulls from a server that A has finished
    // pushing to.
    auto pushed = await(a.rt, a.engine->push_as(headers, "user-1"));
    if (std::holds_alternative<worker::Stop>(pushed)) return 1;
    if (auto stop = await(b.rt, b.engine->pull_project_as("prj_t", headers))) return 1;
    // Read before the count, so checking B's notes isn't timed. One look is enough here, as the
    // pull has already returned.
    by_hand = seconds_since(t0);
    if (b.notes() != edits) {
      std::fprintf(stderr, "by hand, B holds %lld notes\n", static_cast<long long>(b.notes()));
      return 1;
    }
    std::printf("engines stopped, one push and one pull by hand: %.2f s\n", by_hand);
  }

  // With 3.0 s running and 2.0 s by hand this prints 1.50, just within the goal. The ratio is only
  // reported: a higher one still exits with 0.
  std::printf("ratio %.2f (goal <= 1.5)\n", running / by_hand);
  std::printf("passes: A %llu, B %llu; requests: A %llu, B %llu\n", static_cast<unsigned long long>(passes_a),
              static_cast<unsigned long long>(passes_b), static_cast<unsigned long long>(requests_a),
              static_cast<unsigned long long>(requests_b));
  return 0;
}
