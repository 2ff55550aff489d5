// One sync pass against the local server's relay: the light and the full pass's requests, no
// session, an account switch, a failed film pull, and the state each end leaves.
#include <gtest/gtest.h>

#include "tests/core/sync/worker/relay_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace worker = quorvella_core::sync::worker;
namespace net = quorvella_core::sync::net;
using quorvella_server::Knob;
using worker::Stop;
using worker::SyncState;

constexpr const char* switch_line =
    "sync: another account is signed in here; it saves and pulls with its own place in each history";

class NoToken final : public net::AccessToken {
 public:
  boost::asio::awaitable<std::optional<net::Headers>> headers() override { co_return std::nullopt; }
  boost::asio::awaitable<bool> refresh() override { co_return false; }
};

struct OnePass : ::testing::Test, quorvella_test::RelayFixture {
  void SetUp() override {
    server->add_film("prj_a", "user-1");
    server->add_film("prj_b", "user-1");
    s.pulled(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
        "('prj_b', 'B', 'b', '/films/b', '/films/b/context.md', 't0', 'user-1', 'owner');"
        "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_b', 'prj_b', 'S01', 't0', 't0')");
  }
  // One edit as a command makes it: captured under "you".
  void edit(const std::string& sql) {
    quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] { quorvella_test::exec(*s.d.conn(), sql); });
  }
  void two_edits() {
    edit("UPDATE scenes SET code = 'S05' WHERE id = 'scn_a'");
    edit("UPDATE scenes SET code = 'S02' WHERE id = 'scn_b'");
  }
  std::string run(bool full) {
    auto stop = quorvella_test::await(rt.executor(), engine->run(full));
    return stop ? worker::debug(*stop) : std::string("done");
  }
  // The requests' "METHOD path" in order, from `from` on.
  std::string asked(std::size_t from = 0) const {
    std::string out;
    const auto all = server->requests();
    for (std::size_t i = from; i < all.size(); ++i) out += all[i].method + " " + all[i].path + ", ";
    return out;
  }
};

TEST_F(OnePass, ALightPassPushesAndPullsWhatItSent) {
  two_edits();
  EXPECT_EQ(run(false), "done");
  // Both batches, each film's pull in order of id, then a second push that finds nothing.
  EXPECT_EQ(asked(), "POST /v1/mutate, POST /v1/mutate, GET /v1/pull, GET /v1/pull, ");
  const auto all = server->requests();
  EXPECT_NE(all[2].query.find("project=prj_a"), std::string::npos);
  EXPECT_NE(all[3].query.find("project=prj_b"), std::string::npos);
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox"), "0");
  EXPECT_EQ(engine->status(), SyncState::Saved);
  // Nothing waiting: a light pass asks nothing.
  const std::size_t before = server->requests().size();
  EXPECT_EQ(run(false), "done");
  EXPECT_EQ(asked(before), "");
}

TEST_F(OnePass, AFullPassPullsTheAccount) {
  EXPECT_EQ(run(true), "done");
  const std::string requests = asked();
  EXPECT_EQ(requests.rfind("GET /v1/pull/user, ", 0), 0u) << requests;
  EXPECT_EQ(requests.find("POST /v1/mutate"), std::string::npos);
}

TEST_F(OnePass, AFailedFilmPullLeavesTheRestAndTheSecondPush) {
  two_edits();
  server->script("GET", "/v1/pull", {Knob::json(503, "{}")});
  EXPECT_EQ(run(false), "Retry(503)");
  EXPECT_EQ(asked(), "POST /v1/mutate, POST /v1/mutate, GET /v1/pull, ");
  // A transient refusal leaves the state to the count.
  EXPECT_EQ(engine->status(), SyncState::Saving);
}

TEST_F(OnePass, TheStateEachEndLeaves) {
  server->require_update(true);
  EXPECT_EQ(run(true), "Update");
  EXPECT_EQ(engine->status(), SyncState::Update);
  server->require_update(false);
  EXPECT_EQ(run(true), "done");
  EXPECT_EQ(engine->status(), SyncState::Saved);
}

TEST_F(OnePass, WithoutASession) {
  struct Case {
    const char* user;
    std::string end;
    SyncState state;
  };
  // The signed-in id owns films: sign in; it owns none ("local"): saved, nothing sent.
  for (const Case& c : {Case{"user-1", "SignIn", SyncState::SignIn}, Case{"local", "done", SyncState::Saved}}) {
    SCOPED_TRACE(c.user);
    s.pulled(std::string("UPDATE settings SET value = '") + c.user + "' WHERE key = 'user_id'");
    auto signed_out = worker::Engine::make(s.d, hub, http, std::make_shared<NoToken>(), s.dir / "films", rt.blocking());
    auto stop = quorvella_test::await(rt.executor(), signed_out->run(true));
    EXPECT_EQ(stop ? worker::debug(*stop) : std::string("done"), c.end);
    EXPECT_EQ(signed_out->status(), c.state);
  }
  EXPECT_EQ(server->requests().size(), 0u);
}

TEST_F(OnePass, AnotherAccountDropsTheDeferredAccountPullsAndTheMerges) {
  quorvella_test::LogCapture logs;
  s.pulled("INSERT INTO sync_deferred (project_id, seq, change) VALUES ('', 4, '{}'), ('prj_a', 5, '{}')");
  // The first pass after start is no switch.
  EXPECT_EQ(run(false), "done");
  EXPECT_EQ(logs.count(switch_line), 0);
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_deferred"), "2");

  engine->merges.locked()->push_back(worker::Merge{"cnv_y", {}, {}});
  s.pulled("UPDATE settings SET value = 'user-2' WHERE key = 'user_id'");
  EXPECT_EQ(run(false), "done");
  EXPECT_EQ(logs.count(switch_line), 1);
  EXPECT_EQ(s.query("SELECT project_id FROM sync_deferred"), "prj_a");
  EXPECT_TRUE(engine->merges.locked()->empty());
  // Same person again: no switch.
  EXPECT_EQ(run(false), "done");
  EXPECT_EQ(logs.count(switch_line), 1);
}

}  // namespace
