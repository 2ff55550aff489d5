// One computer of the kills harness (tests/sync_kills/kills_test.cpp): a core on a data folder
// with its engine started and its doorbell up, making edits until it is killed: new notes, scene
// renames, card moves (half of them as an Undo makes them). Each edit's value is written to the
// journal twice: "i N" before its unit of work, "d N" once it committed, so a value the journal
// calls done must reach the server once, and one only begun may or may not.
// The lines on stdout mark the moments the harness kills at: a batch about to go, a pull's slice
// or a film's snapshot just arrived and not yet written.
//
//   quorvella-sync-peer BASE CA TOKEN FOLDER JOURNAL NAME
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/start.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/fixed_token.hpp"

namespace {

namespace net = quorvella_core::sync::net;
namespace sync = quorvella_core::sync;
namespace worker = quorvella_core::sync::worker;

// One line on stdout, whole, at once.
void mark(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// Says what each request is as it goes and as its answer comes back.
class Marked final : public net::Transport {
 public:
  explicit Marked(std::shared_ptr<net::Transport> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<net::Called> call(net::Req req) override {
    const bool mutate = req.path.starts_with("/v1/mutate");
    const bool slice = req.path.starts_with("/v1/pull?");
    const bool snapshot = req.path.starts_with("/v1/snapshot");
    if (mutate) mark("peer: batch");
    const std::string what = req.method + " " + req.path;
    auto called = co_await inner_->call(std::move(req));
    // Every request's end in the peer's log, for the harness to show when a kill point is missed.
    if (called)
      spdlog::info("peer: {} {}", what, called.value().status);
    else
      spdlog::info("peer: {} offline", what);
    if (called && called.value().status == 200) {
      const auto* changes =
          called.value().body.is_object() ? called.value().body.as_object().if_contains("changes") : nullptr;
      if (slice && changes != nullptr && changes->is_array() && !changes->as_array().empty()) mark("peer: slice");
      if (snapshot) mark("peer: snapshot");
    }
    co_return called;
  }

 private:
  std::shared_ptr<net::Transport> inner_;
};

// The next value: one past the highest the journal has begun.
std::int64_t next_value(const std::string& journal) {
  std::ifstream in(journal);
  std::string kind;
  std::int64_t n = 0, next = 0;
  while (in >> kind >> n) next = std::max(next, n + 1);
  return next;
}

void exec(const quorvella_core::db::Db& d, const std::string& sql) {
  sync::as_origin(sync::you, [&] { quorvella_test::exec(*d.conn(), sql); });
}

// An Undo's move: the version the card is put back from goes with it (compare-and-set).
void undo_move(const quorvella_core::db::Db& d, const std::string& node, std::int64_t x) {
  sync::as_origin(sync::you, [&] {
    auto done = d.atomic([&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<void> {
      BOOST_OUTCOME_TRY(auto mutation, sync::begin(tx.connection(), sync::you));
      BOOST_OUTCOME_TRY(
          tx.connection().execute("UPDATE canvas_nodes SET x = ?1, updated_at = 't' WHERE id = ?2", x, node));
      BOOST_OUTCOME_TRY(sync::cas(tx.connection(), mutation));
      return quorvella_core::success();
    });
    if (!done) throw std::runtime_error(done.error().to_string());
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s BASE CA TOKEN FOLDER JOURNAL NAME\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1], ca = argv[2], token_text = argv[3], name = argv[6];
  const std::filesystem::path folder = argv[4];
  const std::string journal = argv[5];
  // The log to standard error, the marks alone on standard output.
  spdlog::set_default_logger(spdlog::stderr_color_mt("peer"));
  spdlog::set_level(spdlog::level::info);

  try {
    auto d = quorvella_test::open_db(folder / "quorvella.db");
    quorvella_core::runtime::Runtime rt{2};
    quorvella_core::hub::Hub hub;
    auto http = std::make_shared<Marked>(std::make_shared<net::Http>(rt.executor(), base, "0.4.5", ca));
    auto token = std::make_shared<quorvella_test::FixedToken>(token_text);
    auto engine = worker::Engine::make(d, hub, http, token, folder / "films", rt.blocking());
    worker::Handle handle = worker::start(rt, engine);
    quorvella_core::sync::live::Options o;
    o.socket.app_version = "0.4.5";
    o.socket.ca_file = ca;
    quorvella_core::sync::live::start(rt, base, token, handle, o);
    mark("peer: started");
    spdlog::info("peer: started");

    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) throw std::runtime_error("journal: cannot open " + journal);
    auto note = [&](char kind, std::int64_t n) {
      const std::string line = fmt::format("{} {}\n", kind, n);
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("journal");
    };
    std::mt19937 random(std::random_device{}());
    for (std::int64_t n = next_value(journal);; ++n) {
      note('i', n);
      const std::string value = fmt::format("{}-{}", name, n);
      switch (n % 3) {
        case 0:
          exec(d, fmt::format(
                      "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, author_id, created_at, "
                      "updated_at) VALUES ('nte_{0}', 'prj_t', 'cnv_scn_1', 0, 0, '{0}', 'Ada', 'user-1', 't', 't')",
                      value));
          break;
        case 1:
          exec(d, fmt::format("UPDATE scenes SET title = '{}', updated_at = 't' WHERE id = 'scn_{}'", value, name));
          break;
        default:
          // A card moved as the canvas moves it, every other time as an Undo moves it back.
          if (n % 2 == 0)
            exec(d, fmt::format("UPDATE canvas_nodes SET x = {}, updated_at = 't' WHERE id = 'nod_{}'", n, name));
          else
            undo_move(d, "nod_" + name, n);
          break;
      }
      note('d', n);
      // About 30 edits a second: a thousand kills leave a film whose snapshot still comes quickly.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 30));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer %s: %s\n", name.c_str(), e.what());
    return 1;
  }
}
