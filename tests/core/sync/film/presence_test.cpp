#include "core/sync/film/presence.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "server/server.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/core/sync/live/test_clock.hpp"
#include "tests/fakes/service_engine.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace film = quorvella_core::sync::film;
namespace hub = quorvella_core::hub;
namespace live = quorvella_core::sync::live;
namespace net = quorvella_core::sync::net;
namespace events = quorvella_core::hub::events;
using quorvella_server::Knob;
using quorvella_server::Server;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

const std::string user_a = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string user_b = "bbbbbbbb-0000-4000-8000-000000000002";

boost::json::value tab(const std::string& id) { return boost::json::value{{"id", id}, {"media", "video"}}; }

// A token source that runs `before` (once) as the task asks for its headers.
class TokenWithAHook final : public net::AccessToken {
 public:
  explicit TokenWithAHook(std::shared_ptr<net::AccessToken> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::optional<net::Headers>> headers() override {
    if (auto f = std::exchange(before, nullptr)) f();
    co_return co_await inner_->headers();
  }
  boost::asio::awaitable<bool> refresh() override { co_return co_await inner_->refresh(); }
  std::function<void()> before;

 private:
  std::shared_ptr<net::AccessToken> inner_;
};

// One program in the room: its wish, its token, its hub with what the window was told, its clock.
struct Program {
  Program(Server& server, const std::string& user)
      : token(std::make_shared<quorvella_test::ServerToken>(server, user)),
        hooked(std::make_shared<TokenWithAHook>(token)) {}

  std::shared_ptr<film::FilmLive> film = std::make_shared<film::FilmLive>();
  std::shared_ptr<quorvella_test::ServerToken> token;
  std::shared_ptr<TokenWithAHook> hooked;
  hub::Hub events_hub;
  hub::Receiver<hub::AppEvent> rx = events_hub.subscribe();
  std::shared_ptr<quorvella_test::TestClock> clock = std::make_shared<quorvella_test::TestClock>();
  std::vector<hub::AppEvent> told;

  // Waits (up to 20 s) until `done` holds of the events told so far.
  bool until(const std::function<bool(const std::vector<hub::AppEvent>&)>& done) {
    auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      while (auto r = rx.try_recv())
        if (auto* e = std::get_if<hub::AppEvent>(&*r)) told.push_back(*e);
      if (done(told)) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // The people of the latest people_here, once it satisfies `done`.
  bool people(const std::function<bool(const std::vector<hub::HerePerson>&)>& done) {
    return until([&](const auto& all) {
      for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (const auto* p = it->template get_if<events::PeopleHere>()) return done(p->people);
      return false;
    });
  }
  // Whether some cursors event satisfies `done`.
  bool cursor(const std::function<bool(const hub::LiveCursor&)>& done) {
    return until([&](const auto& all) {
      for (const auto& e : all)
        if (const auto* c = e.template get_if<events::Cursors>())
          if (std::any_of(c->cursors.begin(), c->cursors.end(), done)) return true;
      return false;
    });
  }
};

struct FilmRoom : quorvella_test::Repo {
  std::unique_ptr<Server> server = Server::start().value();
  quorvella_core::runtime::Runtime rt{2};
  Program a{*server, user_a};
  Program b{*server, user_b};

  void start(Program& p) {
    live::Options o{live::Settings{"0.4.5", server->ca_file().string()}, p.clock};
    boost::asio::co_spawn(rt.executor(), film::run(server->base(), p.hooked, db(), p.events_hub, p.film, o),
                          boost::asio::detached);
  }
  // What `user`'s sockets sent, of the kinds given ("here", "cur", "off").
  std::vector<quorvella_server::Heard> heard(const std::string& user, const std::vector<std::string>& kinds) {
    std::vector<quorvella_server::Heard> out;
    for (auto& h : server->room_heard())
      for (const auto& k : kinds)
        if (h.user == user && h.text.find(fmt::format(R"("t":"{}")", k)) != std::string::npos) out.push_back(h);
    return out;
  }
  bool heard_until(const std::string& user, const std::function<bool(const std::vector<std::string>&)>& done) {
    auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::vector<std::string> texts;
      for (const auto& h : heard(user, {"here", "cur", "off"})) texts.push_back(h.text);
      if (done(texts)) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Both in film-1, each having heard of the other.
  void both_in_film_1() {
    a.film->here("film-1", tab("t1"), "canvas:1");
    start(a);
    ASSERT_TRUE(server->wait_rooms(1));
    b.film->here("film-1", tab("b1"), std::nullopt);
    start(b);
    ASSERT_TRUE(b.people([](const auto& p) { return p.size() == 1 && p[0].user_id == user_a; }));
    ASSERT_TRUE(a.people([](const auto& p) { return p.size() == 1 && p[0].user_id == user_b; }));
  }
};

TEST_F(FilmRoom, ATabChangeIsOneHereAndAnotherFilmIsFollowedAtOnce) {
  both_in_film_1();
  EXPECT_TRUE(b.people([](const auto& p) { return p[0].tab->id == "t1" && p[0].place == "canvas:1"; }));
  // A new tab: one here on the same socket; the same wish again sends nothing.
  a.film->here("film-1", tab("t2"), "canvas:1");
  ASSERT_TRUE(b.people([](const auto& p) { return p.size() == 1 && p[0].tab->id == "t2"; }));
  a.film->here("film-1", tab("t2"), "canvas:1");
  a.film->here("film-1", tab("t2"), "canvas:2");
  ASSERT_TRUE(b.people([](const auto& p) { return p.size() == 1 && p[0].place == "canvas:2"; }));
  EXPECT_EQ(heard(user_a, {"here"}).size(), 3u);
  EXPECT_EQ(server->rooms_opened(), 2u);

  // Another film: the old socket closes, both rooms are told, the new socket opens without a wait.
  b.told.clear();
  a.told.clear();
  a.film->here("film-2", tab("t3"), std::nullopt);
  ASSERT_TRUE(server->wait_rooms(3));
  ASSERT_TRUE(b.people([](const auto& p) { return p.empty(); }));
  EXPECT_TRUE(b.cursor([](const auto& c) { return c.user_id.empty() && !c.place; }));
  ASSERT_TRUE(a.people([](const auto& p) { return p.empty(); }));
  EXPECT_EQ(a.told.front().get_if<events::Cursors>()->project_id, "film-1");
  EXPECT_TRUE(a.clock->waits().empty());
  auto requests = server->requests();
  EXPECT_EQ(requests.back().query, "p=film-2");
  EXPECT_TRUE(requests.back().header("authorization"));
}

TEST_F(FilmRoom, CursorsAreRoundedThrottledAndTurnedOffOnlyOnceSent) {
  both_in_film_1();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Nothing can be shown yet: nothing goes. Another film's cursor is no concern of this one.
  a.film->cursor("film-1", film::Cursor{"canvas:1", nan, 1, {}});
  a.film->cursor("film-1", film::Cursor{"", 1, 1, {}});
  a.film->cursor("film-2", film::Cursor{"canvas:1", 5, 5, {}});
  EXPECT_FALSE(a.film->own_cursor.value());
  a.film->cursor("film-1", film::Cursor{"canvas:1", 12.34, 0.25, {"n1"}});
  ASSERT_TRUE(b.cursor([](const auto& c) { return c.user_id == user_a && c.x == 12.3 && c.y == 0.3 && c.sel.size() == 1; }));
  a.film->cursor("film-1", film::Cursor{"canvas:1", std::numeric_limits<double>::infinity(), 1, {}});
  ASSERT_TRUE(b.cursor([](const auto& c) { return c.user_id == user_a && !c.place; }));
  auto sent = heard(user_a, {"cur", "off"});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, R"({"c":"canvas:1","s":["n1"],"t":"cur","x":12.3,"y":0.3})");
  EXPECT_EQ(sent[1].text, R"({"t":"off"})");

  // A thousand changes in about a second: one message per 50 ms at most, the last value last.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 1000; ++i) {
    std::this_thread::sleep_until(began + i * 1ms);
    a.film->cursor("film-1", film::Cursor{"canvas:1", static_cast<double>(i), 1, {}});
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(heard_until(user_a, [](const auto& t) { return !t.empty() && t.back().find(R"("x":1000)") != std::string::npos; }));
  auto burst = heard(user_a, {"cur"});
  burst.erase(burst.begin());
  EXPECT_LE(burst.size(), static_cast<std::size_t>(took / 50ms) + 2) << "in " << (took / 1ms) << " ms";
  EXPECT_GE(burst.size(), 2u);
  // 50 ms apart as sent; on a loaded machine two can arrive together, so the spread is checked
  // over the whole burst, where the network's jitter counts only at its two ends.
  EXPECT_GE(burst.back().at - burst.front().at, static_cast<long>(burst.size() - 1) * 40ms - 50ms) << burst.size();
  ASSERT_TRUE(b.cursor([](const auto& c) { return c.x == 1000; }));
}

TEST_F(FilmRoom, WithoutAPongTheSocketIsLostAndTheBackOffGrowsUntilOneLasts) {
  {
    auto t = a.film->times.locked();
    t->ping_every = 30ms;
    t->pong_within = 60ms;
  }
  quorvella_test::LogCapture logs;
  server->withhold_pongs(true);
  a.film->here("film-1", tab("t1"), std::nullopt);
  start(a);
  ASSERT_TRUE(a.clock->waits_at_least(4));
  EXPECT_GE(logs.count("who's here: no pong; a new socket"), 4);
  auto w = a.clock->waits();
  EXPECT_GE(w[0], 500ms);
  EXPECT_LE(w[0], 1000ms);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(w[i], w[i - 1]) << i;
    EXPECT_LE(w[i], 2 * w[i - 1]) << i;
  }
  // A socket that stayed up for 30 s starts the waits over.
  server->withhold_pongs(false);
  const auto opened = server->rooms_opened();
  ASSERT_TRUE(server->wait_rooms(opened + 1));
  // Its here went out, so it took its opening time before the clock moves.
  ASSERT_TRUE(heard_until(user_a, [opened](const auto& t) { return t.size() >= opened + 1; }));
  const auto waited = a.clock->waits().size();
  a.clock->advance(31s, 31s);
  server->room_close("film-1", 1001);
  ASSERT_TRUE(a.clock->waits_at_least(waited + 1));
  EXPECT_GE(a.clock->waits()[waited], 500ms);
  EXPECT_LE(a.clock->waits()[waited], 1000ms);
}

TEST_F(FilmRoom, ClosesWaitUntilTheWishedFilmChanges) {
  a.clock->hold(true);
  a.film->here("film-1", tab("t1"), std::nullopt);
  start(a);
  ASSERT_TRUE(server->wait_rooms(1));
  ASSERT_TRUE(heard_until(user_a, [](const auto& t) { return t.size() == 1; }));
  server->room_close("film-1", 4000);  // another copy took this room
  ASSERT_TRUE(a.clock->waits_at_least(1));
  EXPECT_EQ(a.clock->waits()[0], 600s);
  a.film->here("film-2", tab("t1"), std::nullopt);
  ASSERT_TRUE(server->wait_rooms(2));
  server->room_close("film-2", 4004);  // not a member
  ASSERT_TRUE(a.clock->waits_at_least(2));
  EXPECT_EQ(a.clock->waits()[1], 3600s);
  // Another tab in the same film keeps waiting; another film doesn't.
  a.film->here("film-2", tab("t2"), std::nullopt);
  a.film->here("film-1", tab("t2"), std::nullopt);
  ASSERT_TRUE(server->wait_rooms(3));
  EXPECT_EQ(a.clock->waits().size(), 2u);
  EXPECT_EQ(server->requests().back().query, "p=film-1");
}

TEST_F(FilmRoom, RefusalsWaitAsTheirStatusSays) {
  // No token yet: 10 s.
  a.token->put(net::Headers{});
  a.film->here("film-1", tab("t1"), std::nullopt);
  start(a);
  ASSERT_TRUE(a.clock->waits_at_least(1));
  EXPECT_EQ(a.clock->waits()[0], 10s);
  server->script("GET", "/v1/live/film",
                 {Knob::json(503, "{}").retry_after("90"), Knob::json(403, R"({"error":"forbidden"})"),
                  Knob::json(426, R"({"error":"update_required"})"), Knob::json(401, "{}"), Knob::json(401, "{}"),
                  Knob::json(503, "{}")});
  a.token->put(std::nullopt);
  ASSERT_TRUE(a.clock->until([](const auto& all) {
    return std::count_if(all.begin(), all.end(), [](milliseconds m) { return m != 10s; }) >= 4;
  }));
  auto w = a.clock->waits();
  w.erase(w.begin(), std::find_if(w.begin(), w.end(), [](milliseconds m) { return m != 10s; }));
  w.insert(w.begin(), 10s);
  EXPECT_EQ(w[1], 90s);    // the Retry-After, longer than the first step
  EXPECT_EQ(w[2], 3600s);  // 403
  EXPECT_EQ(w[3], 600s);   // 426
  // The first 401 refreshed and tried again at once; the second backs off from the 90 s.
  EXPECT_GE(w[4], 30s);
  EXPECT_LE(w[4], 60s);
  EXPECT_EQ(a.token->refreshes(), 1);
  server->script("GET", "/v1/live/film", {});
  ASSERT_TRUE(server->wait_rooms(1));
}

TEST_F(FilmRoom, IdsThatNameNoRoomOpenNothingUntilAValidOne) {
  a.clock->hold(true);
  a.film->here(std::string(129, 'a'), tab("t1"), std::nullopt);
  start(a);
  ASSERT_TRUE(a.clock->waits_at_least(1));
  a.film->here("film.1", tab("t1"), std::nullopt);
  ASSERT_TRUE(a.clock->waits_at_least(2));
  EXPECT_EQ(a.clock->waits(), (std::vector<milliseconds>{3600s, 3600s}));
  EXPECT_EQ(server->count("GET", "/v1/live/film"), 0u);
  a.film->here("film-1", tab("t1"), std::nullopt);
  ASSERT_TRUE(server->wait_rooms(1));
  // No film at all: the socket closes, and nothing is waited for but the wish.
  a.film->here(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(a.film->own_cursor.value());
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (server->rooms_open() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server->rooms_open(), 0u);
  EXPECT_EQ(a.clock->waits().size(), 2u);
}

TEST_F(FilmRoom, AWishMovedWhileConnectingClosesTheNewSocket) {
  a.film->here("film-1", tab("t1"), std::nullopt);
  a.hooked->before = [this] { a.film->here("film-2", tab("t1"), std::nullopt); };
  start(a);
  ASSERT_TRUE(server->wait_rooms(2));
  EXPECT_TRUE(heard_until(user_a, [](const auto& t) { return !t.empty(); }));
  for (const auto& h : heard(user_a, {"here"})) EXPECT_EQ(h.project, "film-2");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "p=film-1");
  EXPECT_EQ(requests[1].query, "p=film-2");
  EXPECT_TRUE(a.clock->waits().empty());
}

}  // namespace
