// Two computers of one person, each a peer process (tests/sync_kills/peer.cpp) making edits on
// its own data folder, killed again and again and started again on the same folder: at random
// moments, with a batch the server applied and didn't answer, in a pull's slice and in a film's
// snapshot. At rest every edit a peer committed is in the server's history once, the history
// holds nothing no peer made, and both databases equal the server.
//
//   sync_kills_tests [KILLS]   (50 unless given)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/engine.hpp"
#include "server/server.hpp"
#include "server/sync.hpp"
#include "tests/core/sync/worker/relay_fixture.hpp"
#include "tests/core/sync/worker/server_rows.hpp"
#include "tests/support/await.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace net = quorvella_core::sync::net;
namespace sync = quorvella_core::sync;
namespace worker = quorvella_core::sync::worker;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Also goes into the random seed, so the same count draws the same sequence of choices; the
// processes' timing still varies.
int kills_asked = 50;

// A computer's folder opened here, between the peers' runs: its engine's passes run by hand.
struct Opened {
  Opened(quorvella_server::Server& server, const std::filesystem::path& folder)
      : d(quorvella_test::open_db(folder / "quorvella.db")),
        http(std::make_shared<net::Http>(rt.executor(), server.base(), "0.4.5", server.ca_file().string())),
        engine(worker::Engine::make(d, hub, http,
                                    std::make_shared<quorvella_test::FixedToken>(server.token_for("user-1")),
                                    folder / "films", rt.blocking())) {}
  void edit(const std::string& sql) const {
    sync::as_origin(sync::you, [&] { quorvella_test::exec(*d.conn(), sql); });
  }
  std::string query(const std::string& sql) const { return quorvella_test::rows(*d.read(), sql); }
  // Blocks until the engine's run ends. A run that stopped early answers the stop's text instead
  // of "done", so a failed comparison prints the reason.
  std::string pass(bool full) {
    auto stop = quorvella_test::await(rt.executor(), engine->run(full));
    return stop ? worker::debug(*stop) : std::string("done");
  }

  // The order matters: members are made from the top down, `http` needs the executor of `rt`, and
  // `engine` needs all the others. They are destroyed the other way round.
  quorvella_core::db::Db d;
  quorvella_core::runtime::Runtime rt{2};
  quorvella_core::hub::Hub hub;
  std::shared_ptr<net::Http> http;
  std::shared_ptr<worker::Engine> engine;
};

// One peer process and what its marks said.
struct Peer {
  std::string name;
  std::filesystem::path folder;
  std::filesystem::path journal;
  pid_t pid = -1;
  int out = -1;
  std::thread reader;
  // Written by the reader thread and read by the test's. The counts run on across restarts, so a
  // caller waiting for a new mark compares with a count it took before.
  std::atomic<int> batches{0}, slices{0}, snapshots{0};
  std::atomic<bool> started{false};

  // Starts the peer with its marks on a pipe and its log appended to a file, then a thread that
  // reads the marks. The assertions only leave this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void spawn(quorvella_server::Server& server, const std::string& token) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order: the pipe becomes the peer's stdout before both original ends
    // are closed. With the parent's write end closed after the spawn, the reader meets the end of
    // the pipe once the peer is gone.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    // Named copies, because `argv` holds bare pointers into them until the spawn returns.
    const std::string base = server.base(), ca = server.ca_file().string(), f = folder.string(), j = journal.string();
    std::vector<char*> argv{const_cast<char*>(QUORVELLA_SYNC_PEER), const_cast<char*>(base.c_str()),
                            const_cast<char*>(ca.c_str()),          const_cast<char*>(token.c_str()),
                            const_cast<char*>(f.c_str()),           const_cast<char*>(j.c_str()),
                            const_cast<char*>(name.c_str()),        nullptr};
    const int spawned = posix_spawn(&pid, QUORVELLA_SYNC_PEER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0);
    out = fds[0];
    // Reset before the reader starts, so the last run's mark can't stand for this one and the new
    // mark can't be overwritten.
    started = false;
    reader = std::thread([this] {
      std::string line;
      char c;
      // Ends when the pipe does. A line the kill cut short has no newline and is dropped
      // uncounted.
      while (::read(out, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        if (line == "peer: started") started = true;
        if (line == "peer: batch") ++batches;
        if (line == "peer: slice") ++slices;
        if (line == "peer: snapshot") ++snapshots;
        line.clear();
      }
    });
  }
  // The kill comes first: the reader returns only when the pipe ends, so joining a living peer's
  // reader would hang.
  ~Peer() {
    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    if (reader.joinable()) reader.join();
  }
  // Its engine's log, every run's.
  std::filesystem::path log() const { return journal.string() + ".log"; }
  std::string last_lines(std::size_t n) const {
    std::ifstream in(log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    // With 5 lines and `n` = 2 it starts at index 3. The comparison keeps the unsigned subtraction
    // from wrapping when there are fewer than `n`.
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
  // Killed, and it hadn't ended by itself.
  void kill() {
    // A pid of -1 would send the signal to every process this one may signal.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Joined before the descriptor is closed, so the thread never reads from a number that was
    // given to another file.
    reader.join();
    ::close(out);
    pid = -1;
    // A child that had already ended still accepts the signal until it is waited for, so only its
    // status tells a crash or an exit from this kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name << " ended by itself: " << status;
  }
};

// Until `done` holds or `limit` passes.
template <class F>
bool until(F&& done, std::chrono::milliseconds limit) {
  const auto end = steady::now() + limit;
  while (steady::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// The film's history as far as it was read: each value a peer made, and how often it is there.
struct History {
  // The `seq` of the last change counted. It stays between calls, so a later read goes on after it
  // and counts no change twice.
  std::int64_t read_to = 0;
  std::map<std::string, int> values;

  // Reads on from `read_to` to the head.
  void read(net::Http& http, const boost::asio::any_io_executor& ex, const std::string& token) {
    for (;;) {
      net::Req req{"GET",
                   fmt::format("/v1/pull?project=prj_t&since={}&limit=1000", read_to),
                   std::nullopt,
                   {{"authorization", "Bearer " + token}}};
      auto called = quorvella_test::await(ex, http.call(std::move(req)));
      ASSERT_TRUE(called && called.value().status == 200) << "the history couldn't be read";
      const auto& body = called.value().body.as_object();
      for (const auto& c : body.at("changes").as_array()) {
        const auto& change = c.as_object();
        // Moved on before the null check, so changes without a row are passed over for good too.
        read_to = change.at("seq").as_int64();
        if (change.at("row").is_null()) continue;
        const auto& row = change.at("row").as_object();
        const std::string table(change.at("entity").as_string()), id(change.at("entity_id").as_string());
        // The set-up's inserts carry no peer's value.
        const bool insert = change.at("op").as_string() == "insert";
        if (table == "notes") ++values[std::string(row.at("text").as_string())];
        if (table == "scenes" && !insert) ++values[std::string(row.at("title").as_string())];
        if (table == "canvas_nodes" && !insert) {
          // The number may arrive as a double or an integer; both must give the same text. Card
          // `nod_a` moved to x = 17 counts as "a-17", the form `journal_of` makes from the journal
          // of peer "a".
          const auto& x = row.at("x");
          const auto n = x.is_double() ? static_cast<std::int64_t>(x.as_double()) : x.to_number<std::int64_t>();
          ++values[fmt::format("{}-{}", id.substr(4), n)];
        }
      }
      if (!body.at("more").as_bool()) return;
    }
  }
};

// A journal's values: begun, and committed.
struct Journal {
  // A kill can fall between the two marks, so a value that is begun but not done may or may not
  // have been committed. The test requires the done ones in the history and allows the begun ones
  // there at most once.
  std::set<std::string> begun, done;
};
Journal journal_of(const Peer& p) {
  Journal j;
  std::ifstream in(p.journal);
  std::string kind;
  std::int64_t n = 0;
  while (in >> kind >> n) (kind == "i" ? j.begun : j.done).insert(fmt::format("{}-{}", p.name, n));
  // The line "i 5" in the journal of "a" puts "a-5" in `begun`; a line of another kind puts it in
  // `done`.
  return j;
}

// Makes a film both folders share, lets the two peers edit it while one of four kinds of kill is
// drawn each round, then opens the folders in this process, lets them settle, and compares the
// journals with the history gathered on the way.
TEST(SyncKills, EveryCommittedEditReachesTheServerOnceAcrossKills) {
  auto started = quorvella_server::Server::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = *started.value();
  const std::string token = server.token_for("user-1");
  quorvella_test::TempDir dir;
  // Declared after the server and the folder, so when an assertion leaves the test early the peers
  // are killed before either goes away.
  Peer peers[2];
  peers[0].name = "a";
  peers[1].name = "b";
  for (Peer& p : peers) {
    p.folder = dir / p.name;
    p.journal = dir / (p.name + ".journal");
    std::filesystem::create_directories(p.folder);
  }

  // The film made on A, each computer with a scene to rename and a card to move; B takes it.
  {
    // The block closes both databases and engines before a peer is started on the same folders.
    Opened a(server, peers[0].folder);
    Opened b(server, peers[1].folder);
    for (Opened* c : {&a, &b})
      sync::as_origin(sync::pull, [&] {
        quorvella_test::exec(*c->d.conn(), "INSERT INTO settings (key, value) VALUES ('user_id', 'user-1')");
      });
    const std::string films = (peers[0].folder / "films" / "trip").string();
    // Rows go in after the ones they refer to: project, scenes, canvas, run, image, then the
    // cards.
    a.edit(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES ('prj_t', "
        "'Trip', 'trip', '" +
        films + "', '" + films + "/context.md', 't0', 'user-1', 'owner')");
    a.edit(
        "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_a', 'prj_t', 'S01', 't', 't'), "
        "('scn_b', 'prj_t', 'S02', 't', 't')");
    a.edit(
        "INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('cnv_scn_1', 'prj_t', "
        "'scn_a', 't', 't')");
    a.edit(
        "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
        "media) VALUES ('run_1', 'prj_t', 'm', 'p', '{}', 'done', 'user', 't', 't', 'image')");
    a.edit(
        "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at) VALUES "
        "('img_1', 'run_1', 'prj_t', 0, 1, 1, 'ab', 't')");
    a.edit(
        "INSERT INTO canvas_nodes (id, canvas_id, kind, image_id, x, y, created_at, updated_at) VALUES "
        "('nod_a', 'cnv_scn_1', 'card', 'img_1', 0, 0, 't', 't'), ('nod_b', 'cnv_scn_1', 'card', 'img_1', 0, 0, 't', "
        "'t')");
    // A's pass goes first, so the server has the film when B asks. The count of 2 shows that B
    // holds both cards before its peer starts.
    ASSERT_EQ(a.pass(false), "done");
    ASSERT_EQ(b.pass(true), "done");
    ASSERT_EQ(b.query("SELECT count(*) FROM canvas_nodes"), "2");
  }

  quorvella_core::runtime::Runtime rt{1};
  net::Http reader(rt.executor(), server.base(), "0.4.5", server.ca_file().string());
  History history;
  std::mt19937 random(7 + kills_asked);
  int kills = 0;
  std::map<std::string, int> by_mark;
  for (Peer& p : peers) ASSERT_NO_FATAL_FAILURE(p.spawn(server, token));
  // An assertion in here leaves only the lambda, so each call is wrapped again to end the test.
  auto restart = [&](Peer& p) {
    ASSERT_NO_FATAL_FAILURE(p.kill());
    ++kills;
    ASSERT_NO_FATAL_FAILURE(p.spawn(server, token));
  };
  std::string marks;  // the kills' kinds, in order
  // Called only in assertion messages, which are evaluated when the assertion fails.
  auto logs = [&] {
    std::string out = "after " + marks + "\nhead " + std::to_string(server.sync().head("prj_t")) + "\n";
    for (Peer& p : peers) {
      const bool alive = p.pid > 0 && ::waitpid(p.pid, nullptr, WNOHANG) == 0;
      out += p.name + (alive ? " (running)" : " (ended)") + ", journal " + std::to_string(journal_of(p).begun.size()) +
             ":\n" + p.last_lines(30);
    }
    return out;
  };
  // A withheld answer costs two kills, so from 49 the loop can end at 51 instead of 50; the two
  // final kills below make that 53.
  while (kills < kills_asked) {
    // Both peers must be running before a kind is drawn, or a kill could land before the peer had
    // begun its work.
    ASSERT_TRUE(until([&] { return peers[0].started && peers[1].started; }, 60s)) << logs();
    Peer& one = peers[random() % 2];
    // 0, 1 and 2 choose a special moment, one in ten each; the other seven values choose a random
    // one.
    const int mark = static_cast<int>(random() % 10);
    if (mark == 0) {
      // A batch applied and its answer held back: both are killed, whichever sent it.
      const auto head = server.sync().head("prj_t");
      quorvella_server::Knob held;
      held.hold = true;
      server.sync().after_mutate({held});
      // The head rising above its earlier value shows that a batch was applied, although its
      // sender has no answer.
      const bool applied = until([&] { return server.sync().head("prj_t") > head; }, 60s);
      for (Peer& p : peers) ASSERT_NO_FATAL_FAILURE(restart(p));
      // Cleared after both old processes are gone, and before the assertion that could leave the
      // test.
      server.sync().after_mutate({});
      ASSERT_TRUE(applied) << "no batch went while the answers were held " << logs();
      ++by_mark["withheld"];
      marks += "w ";
    } else if (mark == 1) {
      // The history kept only above its head: a peer that hadn't pulled all of it takes a
      // snapshot at its next pull. Again until one does.
      const int a0 = peers[0].snapshots, b0 = peers[1].snapshots;
      Peer* hit = nullptr;
      // Up to 40 tries of 1.5 s, about a minute of waiting in all.
      for (int tries = 0; tries < 40 && hit == nullptr; ++tries) {
        // Read before the trim: what is trimmed can't be pulled again, and the final count needs
        // every value. Trimming only up to `read_to` leaves changes that arrived since then for
        // the next read.
        ASSERT_NO_FATAL_FAILURE(history.read(reader, rt.executor(), token));
        server.sync().trim("prj_t", history.read_to);
        until(
            [&] {
              if (peers[0].snapshots > a0) hit = &peers[0];
              if (peers[1].snapshots > b0) hit = &peers[1];
              return hit != nullptr;
            },
            1500ms);
      }
      ASSERT_NE(hit, nullptr) << "no snapshot was taken " << logs();
      ASSERT_NO_FATAL_FAILURE(restart(*hit));
      ++by_mark["snapshot"];
      marks += "p ";
    } else if (mark == 2) {
      // Counted from here, so a slice pulled before this round doesn't trigger the kill. If both
      // peers pull one between two looks, the second is taken.
      const int a0 = peers[0].slices, b0 = peers[1].slices;
      Peer* hit = nullptr;
      until(
          [&] {
            if (peers[0].slices > a0) hit = &peers[0];
            if (peers[1].slices > b0) hit = &peers[1];
            return hit != nullptr;
          },
          60s);
      ASSERT_NE(hit, nullptr) << "no slice was pulled " << logs();
      ASSERT_NO_FATAL_FAILURE(restart(*hit));
      ++by_mark["slice"];
      marks += "s ";
    } else {
      // Waits 0 to 399 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
      ASSERT_NO_FATAL_FAILURE(restart(one));
      ++by_mark["random"];
      marks += "r ";
    }
  }
  // A last kill for each, so the settling below also starts from folders left by a kill, with no
  // peer still using them. These two are in `kills` but in none of the counts by kind.
  for (Peer& p : peers) {
    ASSERT_TRUE(until([&] { return p.started.load(); }, 60s));
    std::this_thread::sleep_for(100ms);
    ASSERT_NO_FATAL_FAILURE(p.kill());
    ++kills;
  }

  // At rest: both folders opened again and their passes run until nothing is left to send.
  Opened a(server, peers[0].folder);
  Opened b(server, peers[1].folder);
  // What A sends in a round B can take in the same one, but what B sends reaches A only in the
  // next, so one round isn't enough.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(a.pass(true), "done");
    EXPECT_EQ(b.pass(true), "done");
  }
  for (Opened* c : {&a, &b}) {
    EXPECT_EQ(c->query("SELECT count(*) FROM sync_outbox"), "0");
    EXPECT_EQ(c->query("SELECT count(*) FROM sync_held"), "0");
    EXPECT_EQ(c->query("SELECT count(*) FROM sync_deferred"), "0");
    quorvella_test::equals_server(c->d, c->rt.executor(), *c->engine, "prj_t");
  }
  // Read after the passes, to add what they sent to the values gathered before each trim.
  ASSERT_NO_FATAL_FAILURE(history.read(reader, rt.executor(), token));

  int committed = 0, lost = 0, doubled = 0;
  std::set<std::string> begun;
  for (const Peer& p : peers) {
    const Journal j = journal_of(p);
    begun.insert(j.begun.begin(), j.begun.end());
    committed += static_cast<int>(j.done.size());
    for (const auto& v : j.done) {
      const auto at = history.values.find(v);
      const int n = at == history.values.end() ? 0 : at->second;
      // Only a committed value must be there; one that was begun and cut off by a kill may be
      // missing.
      if (n == 0) ADD_FAILURE() << "lost: " << v, ++lost;
    }
    for (const auto& v : j.begun)
      if (auto at = history.values.find(v); at != history.values.end() && at->second > 1)
        ADD_FAILURE() << "doubled: " << v << " " << at->second << " times", ++doubled;
  }
  if (lost + doubled > 0)
    for (const Peer& p : peers) {
      std::ifstream in(p.log());
      for (std::string line; std::getline(in, line);)
        if (line.find("refused") != std::string::npos || line.find("started") != std::string::npos)
          std::printf("%s: %s\n", p.name.c_str(), line.c_str());
    }
  int unknown = 0;
  // Values carry their peer's name, so the begun ones of both peers can be checked as one set.
  for (const auto& [v, n] : history.values)
    if (!begun.contains(v)) ADD_FAILURE() << "no peer made " << v, ++unknown;
  std::printf(
      "kills survived: %d (withheld %d, snapshot %d, slice %d, random %d); edits committed: %d; rows lost: %d; "
      "rows doubled: %d; rows no peer made: %d\n",
      kills, by_mark["withheld"], by_mark["snapshot"], by_mark["slice"], by_mark["random"], committed, lost, doubled,
      unknown);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  spdlog::set_level(spdlog::level::warn);
  // GoogleTest has taken its own flags out of `argv` by now, so the first argument left is the
  // count. Text that isn't a number throws before a test runs.
  if (argc > 1) kills_asked = std::stoi(argv[1]);
  return RUN_ALL_TESTS();
}
