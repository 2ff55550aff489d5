// The save line, presence and developer operations on a real core: without an engine, with the
// tests' engine and the film room's wish, with the sync engine's own status, and the stand-in
// server's modes.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/api/development.hpp"
#include "core/api/generate.hpp"
#include "core/api/live.hpp"
#include "core/api/sync.hpp"
#include "core/sync/fake/fake.hpp"
#include "core/sync/film/presence.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/engine.hpp"
#include "tests/core/workspaces/team_fixture.hpp"

namespace {

namespace api = quorvella_core::api;
namespace fake = quorvella_core::sync::fake;
namespace film = quorvella_core::sync::film;
namespace hub = quorvella_core::hub;
namespace json = quorvella_base::json;
namespace worker = quorvella_core::sync::worker;
using quorvella_core::routing::Stop;
using quorvella_server::Knob;
using quorvella_test::ann;

class Live : public quorvella_test::TeamTest {
 protected:
  // Subscribed before the test body runs, so pings() can count a burst from its first event.
  Live() : rx(hub.subscribe()) {
    handle.film = film_live;
    handle.fake = stand_in;
    // Copied last, once both pointers are set. The test's own `handle` still sees a wake made
    // through the facade's copy, but replacing a pointer in one copy leaves the other as it was.
    facade.handle = handle;
  }

  static std::string said(const api::Answer<void>& a) { return a ? "ok" : a.error().text; }
  // As the page command runs it: under "you".
  api::Answer<void> hand_over(const std::string& id) {
    return quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] { return api::dev_account_project(facade, id); });
  }
  // The status as the page gets it.
  static std::string shown(const hub::events::SyncStatus& s) {
    // Cut down to three fields in a fixed order, so the expected strings compare exactly whatever
    // else the event carries.
    const json::object v = hub::to_json(hub::AppEvent(s)).as_object();
    return json::write(json::object{{"state", v.at("state")}, {"pending", v.at("pending")}, {"projects", v.at("projects")}});
  }
  // "dev_ping" events sent since the last look: how many, counting those the ring overwrote, and
  // whether the ones still held run on without a gap to the last.
  struct Pings {
    std::uint64_t count = 0;
    bool in_order = true;
    std::optional<std::uint32_t> last;
  };
  // Empties the receiver, so each call reports just what was sent since the one before.
  Pings pings() {
    Pings out;
    while (auto got = rx.try_recv()) {
      if (const auto* lagged = std::get_if<quorvella_core::hub::Lagged>(&*got)) {
        // `missed` counts overwritten events of whatever type, so the total is right only while
        // nothing but pings fills the ring. In a burst of 100000, the missed ones and the ones
        // still held must add up to 100000.
        out.count += lagged->missed;
        // The numbers jump where events were overwritten, so the next ping starts a new sequence
        // instead of counting as out of order.
        out.last.reset();
        continue;
      }
      const auto* event = std::get_if<hub::AppEvent>(&*got);
      const auto* ping = event ? event->get_if<hub::events::DevPing>() : nullptr;
      if (!ping) continue;
      // After 41 the next ping must be 42; the first one seen, or the first after a lag, has
      // nothing to be compared with.
      if (out.last && ping->n != *out.last + 1) out.in_order = false;
      out.last = ping->n;
      ++out.count;
    }
    return out;
  }
  film::Want wish() const { return film_live->wish.value(); }
  std::optional<film::Cursor> cursor() const { return film_live->own_cursor.value(); }

  std::shared_ptr<film::FilmLive> film_live = std::make_shared<film::FilmLive>();
  // Wraps the fixture's engine, which the base class has already built by the time this member is
  // initialised; in its normal mode requests go on through that engine.
  std::shared_ptr<fake::FakeServer> stand_in = std::make_shared<fake::FakeServer>(engine);
  worker::Handle handle;
  hub::Receiver<hub::AppEvent> rx;
};

TEST_F(Live, WithoutAnEngineEverythingIsSavedAndNothingHappens) {
  // Only the engine is taken away. The handle and its film room stay, so the empty wish and the
  // untaken wake below show that the operations stop for want of an engine, not of somewhere to
  // write.
  facade.sync = nullptr;
  const std::string id = film("Here").id;
  auto status = api::sync_status(facade);
  ASSERT_TRUE(status);
  EXPECT_EQ(shown(status.value()), R"({"state":"saved","pending":0,"projects":[]})");
  EXPECT_EQ(said(api::sync_poke(facade)), "ok");
  EXPECT_EQ(said(api::live_here(facade, id, json::object{}, std::string("canvas"))), "ok");
  EXPECT_EQ(said(api::live_cursor(facade, id, std::string("canvas"), {}, 1, 2)), "ok");
  EXPECT_EQ(wish(), film::Want{});
  EXPECT_FALSE(cursor());
  EXPECT_FALSE(handle.wake.try_take());
  EXPECT_EQ(engine->pokes.load(), 0);
}

TEST_F(Live, APokeWakesTheLoopAndTheStatusIsTheEngines) {
  EXPECT_EQ(said(api::sync_poke(facade)), "ok");
  EXPECT_EQ(engine->pokes.load(), 1);
  // try_take also uses the wake up, so a true here stands for one poke and leaves nothing for a
  // later check.
  EXPECT_TRUE(handle.wake.try_take());
  engine->state = worker::SyncState::Offline;
  EXPECT_EQ(shown(api::sync_status(facade).value()), R"({"state":"offline","pending":0,"projects":[]})");

  // The sync engine itself counts what waits: an account film with a change not yet sent.
  auto real = worker::Engine::make(db(), hub, engine->transport, token, dir / "films", rt.blocking());
  // From here the facade asks the real engine, which counts in the database, instead of the tests'
  // engine with its preset state.
  facade.sync = real;
  const std::string id = account_film(nullptr);
  const std::string here = film("Here").id;
  quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
    // ASSERT_TRUE returns from the lambda only; after a failed rename the test is marked failed
    // but goes on to the lines below.
    ASSERT_TRUE(db().conn()->execute("UPDATE projects SET name = 'Renamed' WHERE id = ?1", id));
  });
  ASSERT_TRUE(real->set_state(std::nullopt));
  // Making the film wrote outbox rows of its own beside the rename.
  const hub::events::SyncStatus saving = api::sync_status(facade).value();
  EXPECT_EQ(saving.state, worker::SyncState::Saving);
  EXPECT_GT(saving.pending, 0);
  EXPECT_EQ(saving.projects, std::vector<std::string>{id});
  EXPECT_EQ(api::project_saved(facade, id).value(), false);
  // A film that belongs to no account, and an id that names no film at all, have nothing to send
  // and count as saved.
  EXPECT_EQ(api::project_saved(facade, here).value(), true);
  EXPECT_EQ(api::project_saved(facade, "prj_nobody").value(), true);
  // A film that can't be read holds the press back, as changes that can't be counted do.
  sql("ALTER TABLE projects RENAME TO projects_away");
  auto unread = api::project_saved(facade, here);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text, "Something went wrong. Try again.");
  auto gate = api::saved_before_generate(facade, here);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().text, "Something went wrong. Try again.");
  // Put back first, so the next failure can come only from the missing outbox. That one must be an
  // error too: answering true would let a press go ahead of unsent changes, and false would claim
  // a count nobody made.
  sql("ALTER TABLE projects_away RENAME TO projects");
  sql("DROP TABLE sync_outbox");
  auto failed = api::project_saved(facade, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Something went wrong. Try again.");
}

TEST_F(Live, PresenceSetsTheFilmRoomsWish) {
  const std::string id = film("Here").id;
  const std::string place_128(128, 'p');
  // A tab that isn't an object and a place of 129 bytes are dropped; the film stays.
  ASSERT_EQ(said(api::live_here(facade, id, json::value("x"), std::string(129, 'p'))), "ok");
  // Equality covers the whole wish: the film id is kept although both the tab and the place beside
  // it were refused.
  EXPECT_EQ(wish(), (film::Want{id, std::nullopt, std::nullopt}));
  ASSERT_EQ(said(api::live_here(facade, id, json::object{{"id", "canvas"}}, place_128)), "ok");
  EXPECT_EQ(wish(), (film::Want{id, json::value(json::object{{"id", "canvas"}}), place_128}));

  std::vector<std::string> ids;
  // One more than is kept: img_0 to img_64 go in, the first 64 stay, and img_64 is dropped without
  // an error.
  for (int i = 0; i < 65; ++i) ids.push_back(fmt::format("img_{}", i));
  ASSERT_EQ(said(api::live_cursor(facade, id, std::string("canvas"), ids, 0.5, 0.25)), "ok");
  ASSERT_TRUE(cursor());
  EXPECT_EQ(cursor()->sel.size(), 64u);
  EXPECT_EQ(cursor()->sel.back(), "img_63");
  EXPECT_EQ(cursor()->x, 0.5);
  // A coordinate that isn't a number, or no place, is no cursor.
  ASSERT_EQ(said(api::live_cursor(facade, id, std::string("canvas"), {}, std::nan(""), 1)), "ok");
  EXPECT_FALSE(cursor());
  // A good cursor is set again first, so the empty one after the next call is the missing place's
  // doing and not left over from the NaN.
  ASSERT_EQ(said(api::live_cursor(facade, id, std::string("canvas"), {}, 1, 1)), "ok");
  ASSERT_TRUE(cursor());
  ASSERT_EQ(said(api::live_cursor(facade, id, std::nullopt, {}, 1, 1)), "ok");
  EXPECT_FALSE(cursor());
  // Another film's cursor is ignored; leaving the film clears the cursor.
  ASSERT_EQ(said(api::live_cursor(facade, "prj_other", std::string("canvas"), {}, 1, 1)), "ok");
  EXPECT_FALSE(cursor());
  ASSERT_EQ(said(api::live_cursor(facade, id, std::string("canvas"), {}, 3, 4)), "ok");
  // No film at all means leaving the room: the wish goes back to its default, and the cursor set
  // just above goes with it.
  ASSERT_EQ(said(api::live_here(facade, std::nullopt, std::nullopt, std::nullopt)), "ok");
  EXPECT_EQ(wish(), film::Want{});
  EXPECT_FALSE(cursor());
}

TEST_F(Live, DeveloperToolsRefuseOutsideADeveloperBuild) {
  const std::string id = film("Here").id;
  const std::string before = q("SELECT id, account_id FROM projects");
  EXPECT_EQ(said(hand_over(id)), "dev_account_project is only available in dev builds");
  auto burst = api::dev_event_burst(facade, 10);
  ASSERT_FALSE(burst);
  EXPECT_EQ(burst.error().text, "dev_event_burst is only available in dev builds");
  EXPECT_EQ(said(api::dev_sync_net(facade, "offline")), "dev_sync_net is only available in dev builds");
  EXPECT_EQ(q("SELECT id, account_id FROM projects"), before);
  EXPECT_EQ(pings().count, 0u);
  EXPECT_EQ(*stand_in->mode.locked(), fake::Mode{});
  EXPECT_EQ(engine->pokes.load(), 0);
}

TEST_F(Live, AnEventBurst) {
  facade.dev = true;
  struct Case {
    std::optional<std::uint32_t> asked;
    std::uint32_t sent;
  };
  // No number asks for the default of 4096, 250000 is cut to the cap of 100000, and 0 is taken as
  // given instead of turning into the default.
  for (const Case& c : {Case{std::nullopt, 4096}, Case{250000, 100000}, Case{0, 0}, Case{3, 3}}) {
    auto burst = api::dev_event_burst(facade, c.asked);
    ASSERT_TRUE(burst);
    EXPECT_EQ(burst.value(), c.sent);
    const Pings p = pings();
    EXPECT_EQ(p.count, c.sent);
    EXPECT_TRUE(p.in_order);
    // Pings are numbered from 0, so a burst of 3 ends at 2. With none sent there is no last ping,
    // and `sent - 1` would wrap round to 4294967295.
    if (c.sent > 0) {
      EXPECT_EQ(p.last, c.sent - 1);
    }
  }
}

TEST_F(Live, AFilmHandedToTheAccount) {
  facade.dev = true;
  const std::string id = film("Here").id;
  // Nobody signed in: "local".
  sql("DELETE FROM settings WHERE key = 'user_id'");
  EXPECT_EQ(said(hand_over(id)), "ok");
  EXPECT_EQ(q(fmt::format("SELECT account_id FROM projects WHERE id = '{}'", id)), "local");
  EXPECT_EQ(engine->pokes.load(), 1);
  sql(fmt::format("INSERT INTO settings (key, value) VALUES ('user_id', '{}')", ann));
  // Handing over a film that already has an account replaces it: "local" becomes the signed-in
  // user's id.
  EXPECT_EQ(said(hand_over(id)), "ok");
  EXPECT_EQ(q(fmt::format("SELECT account_id FROM projects WHERE id = '{}'", id)), ann);
  EXPECT_EQ(said(hand_over("prj_nobody")), "ok");
  facade.sync = nullptr;
  EXPECT_EQ(said(hand_over(id)), "ok");
  // Three pokes from four calls: the two hand-overs of this film and the one of an unknown film
  // poke, the last has no engine to poke.
  EXPECT_EQ(engine->pokes.load(), 3);
}

TEST_F(Live, TheStandInServersModes) {
  facade.dev = true;
  struct Case {
    const char* word;
    fake::Mode mode;
  };
  const std::vector<Case> cases{
      {"slow", {fake::Mode::Kind::slow, std::chrono::seconds(8)}},
      {"offline", {fake::Mode::Kind::offline, {}}},
      {"update", {fake::Mode::Kind::update, {}}},
      {"signed_out", {fake::Mode::Kind::signed_out, {}}},
      {"Offline", {}},
      {"", {}},
  };
  int pokes = 0;
  for (const Case& c : cases) {
    *stand_in->mode.locked() = fake::Mode{fake::Mode::Kind::update, {}};
    // Each case starts from "update", so a word that isn't known must actively set the normal
    // mode, not just leave the old one. Words match by exact case: "Offline" counts as unknown.
    EXPECT_EQ(said(api::dev_sync_net(facade, c.word)), "ok") << c.word;
    EXPECT_EQ(*stand_in->mode.locked(), c.mode) << c.word;
    EXPECT_EQ(engine->pokes.load(), ++pokes);
    EXPECT_TRUE(handle.wake.try_take());
  }
  // No stand-in, or no engine at all.
  facade.handle->fake = nullptr;
  EXPECT_EQ(said(api::dev_sync_net(facade, "offline")), "no stand-in server here");
  facade.handle = std::nullopt;
  EXPECT_EQ(said(api::dev_sync_net(facade, "offline")), "no stand-in server here");
  facade.handle = handle;
  facade.sync = nullptr;
  EXPECT_EQ(said(api::dev_sync_net(facade, "offline")), "no stand-in server here");
  EXPECT_EQ(engine->pokes.load(), pokes);
}

TEST_F(Live, TheStandInAnswersByItsMode) {
  server->script("GET", "/v1/thing", {Knob::json(200, R"({"ok":true})")});
  auto ask = [&] { return run(stand_in->request("GET", "/v1/thing", std::nullopt)); };
  auto stopped = [&](quorvella_core::routing::RespOrStop a) {
    const auto* stop = std::get_if<Stop>(&a);
    // `local` stands for "not stopped". None of the expected kinds is `local`, so an answer that
    // came through can't pass for a stop.
    return stop ? stop->kind : Stop::Kind::local;
  };
  for (auto [word, kind] : {std::pair{"offline", Stop::Kind::offline}, std::pair{"update", Stop::Kind::update},
                            std::pair{"signed_out", Stop::Kind::sign_in}}) {
    *stand_in->mode.locked() = fake::mode_of(word);
    EXPECT_EQ(stopped(ask()), kind) << word;
  }
  // The three stops are given before anything is sent on, so the server has seen no request yet.
  EXPECT_EQ(server->count("GET", "/v1/thing"), 0u);
  *stand_in->mode.locked() = fake::Mode{};
  auto normal = ask();
  // std::get throws on the wrong alternative, so the kind of answer is asserted before the body is
  // read.
  ASSERT_TRUE(std::holds_alternative<quorvella_core::routing::Resp>(normal));
  EXPECT_EQ(json::write(std::get<quorvella_core::routing::Resp>(normal).body), R"({"ok":true})");
  // Slow: the same answer, no sooner than the delay.
  *stand_in->mode.locked() = fake::Mode{fake::Mode::Kind::slow, std::chrono::milliseconds(200)};
  const auto start = std::chrono::steady_clock::now();
  auto slow = ask();
  // Only the lower bound is checked, so a busy machine can't make this fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_TRUE(std::holds_alternative<quorvella_core::routing::Resp>(slow));
  // One request from the normal mode and one from the slow mode; slowing an answer neither drops
  // nor repeats it.
  EXPECT_EQ(server->count("GET", "/v1/thing"), 2u);
  // Nothing behind it: offline.
  fake::FakeServer alone(nullptr);
  EXPECT_EQ(stopped(run(alone.request("GET", "/v1/thing", std::nullopt))), Stop::Kind::offline);
}

}  // namespace
