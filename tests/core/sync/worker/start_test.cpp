// The started engine on the run-time against the local server: a local change reaches the server
// by itself and the status follows it; a poke runs a full pass; the handle carries what it must.
#include "core/sync/worker/start.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/sync/live/live.hpp"
#include "tests/core/sync/worker/relay_fixture.hpp"

namespace {

namespace worker = quorvella_core::sync::worker;
using namespace std::chrono_literals;

struct Started : ::testing::Test, quorvella_test::RelayFixture {
  void SetUp() override { server->add_film("prj_a", "user-1"); }
  template <class F>
  bool until(F&& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
};

TEST_F(Started, ALocalChangeIsSentAndTheStatusFollows) {
  worker::Handle handle = worker::start(rt, engine);
  EXPECT_EQ(handle.engine, engine);
  EXPECT_EQ(handle.news, engine);
  ASSERT_TRUE(handle.live);
  ASSERT_TRUE(handle.film);
  EXPECT_FALSE(handle.fake);

  quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
    quorvella_test::exec(*s.d.conn(), "UPDATE scenes SET code = 'S05' WHERE id = 'scn_a'");
  });
  ASSERT_TRUE(until([&] { return server->count("POST", "/v1/mutate") == 1; }));
  ASSERT_TRUE(until([&] { return s.query("SELECT count(*) FROM sync_outbox") == "0"; }));
  ASSERT_TRUE(until([&] { return engine->status() == worker::SyncState::Saved; }));
  // The recount saw the change waiting before the pass sent it.
  bool saw_saving = false;
  while (auto r = events.try_recv()) {
    auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*r);
    if (e == nullptr) continue;
    if (const auto* st = e->get_if<quorvella_core::hub::events::SyncStatus>())
      saw_saving = saw_saving || st->state == worker::SyncState::Saving;
  }
  EXPECT_TRUE(saw_saving);
  // A light pass: the account wasn't asked.
  EXPECT_EQ(server->count("GET", "/v1/pull/user"), 0u);
}

TEST_F(Started, APokeRunsAFullPassAndCountsAtTheDoorbell) {
  worker::Handle handle = worker::start(rt, engine);
  handle.poke();
  ASSERT_TRUE(until([&] { return server->count("GET", "/v1/pull/user") == 1; }));
  EXPECT_EQ(handle.live->pokes.load(), 1u);
  // The engine's own poke is the handle's, so the media engine's pokes reach the doorbell too.
  engine->poke();
  ASSERT_TRUE(until([&] { return server->count("GET", "/v1/pull/user") == 2; }));
  EXPECT_EQ(handle.live->pokes.load(), 2u);
}

}  // namespace
