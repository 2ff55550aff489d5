// The save line and presence commands through the dispatcher: without an engine all is saved and
// nothing happens; with one the status is the engine's and a poke wakes it; presence sets the film
// room's wish, and what reaches the local server's film room of a cursor.

#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/sync/film/presence.hpp"
#include "tests/app/commands/cloud_fixture.hpp"

namespace {

namespace film = quorvella_core::sync::film;
namespace json = boost::json;
namespace worker = quorvella_core::sync::worker;
using namespace std::chrono_literals;

using SyncCommands = quorvella_test::Commands;

TEST_F(SyncCommands, WithoutAnEngineAllIsSavedAndNothingHappens) {
  const std::string id = film("Here").id;
  EXPECT_EQ(call("sync_status").text, R"({"state":"saved","pending":0,"projects":[]})");
  EXPECT_EQ(call("sync_poke").text, "null");
  EXPECT_EQ(call("live_here", {{"projectId", id}, {"tab", json::object{}}, {"place", "canvas"}}).text, "null");
  EXPECT_EQ(call("live_cursor", {{"projectId", id}, {"place", "canvas"}, {"x", 1}, {"y", 2.5}, {"sel", json::array{}}}).text,
            "null");
  EXPECT_EQ(call("project_saved", {{"projectId", id}}).text, "true");
  EXPECT_EQ(events(), std::vector<std::string>{});
  // A wrong argument is the decoding error, before anything happens.
  EXPECT_EQ(call("live_cursor", {{"projectId", id}, {"x", 1}, {"y", 2}}).text,
            "invalid args `sel` for command `live_cursor`: command live_cursor missing required key sel");
}

TEST_F(SyncCommands, TheStatusIsTheEnginesAndAPokeWakesIt) {
  auto engine = std::make_shared<quorvella_test::ServiceEngine>(nullptr, nullptr);
  core.sync = engine;
  engine->state = worker::SyncState::Offline;
  EXPECT_EQ(call("sync_status").text, R"({"state":"offline","pending":0,"projects":[]})");
  engine->state = worker::SyncState::SignIn;
  EXPECT_EQ(call("sync_status").text, R"({"state":"sign_in","pending":0,"projects":[]})");
  EXPECT_EQ(call("sync_poke").text, "null");
  EXPECT_EQ(engine->pokes.load(), 1);
}

class Presence : public quorvella_test::Cloud {
 protected:
  Presence() {
    worker::Handle handle;
    handle.film = film_live;
    core.handle = handle;
  }
  // The room's task outlives the server (it ends with the run-time): it is left wishing for no
  // film, its socket closed, so it asks the server nothing more.
  ~Presence() override {
    film_live->here(std::nullopt, std::nullopt, std::nullopt);
    for (auto limit = std::chrono::steady_clock::now() + 20s;
         server->rooms_open() > 0 && std::chrono::steady_clock::now() < limit;)
      std::this_thread::sleep_for(2ms);
  }
  film::Want wish() const { return film_live->wish.value(); }
  void start_room() {
    quorvella_core::sync::live::Options o{quorvella_core::sync::live::Settings{"0.4.5", server->ca_file().string()}};
    ASSERT_TRUE(film::start(rt, server->base(), token, core.db, core.hub, film_live, o));
  }
  // The messages of one kind ("cur", "here") Ann's sockets sent so far.
  std::vector<std::string> sent(std::string_view kind = "cur") const {
    const std::string tag = fmt::format(R"("t":"{}")", kind);
    std::vector<std::string> out;
    for (const auto& h : server->room_heard())
      if (h.user == quorvella_test::ann_id && h.text.find(tag) != std::string::npos) out.push_back(h.text);
    return out;
  }
  bool heard(std::size_t n, std::string_view kind = "cur") const {
    for (auto limit = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < limit;) {
      if (sent(kind).size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  json::object cursor(const std::string& id, double x) const {
    return {{"projectId", id}, {"place", "canvas:1"}, {"x", x}, {"y", 1}, {"sel", json::array{"n1"}}};
  }

  std::shared_ptr<film::FilmLive> film_live = std::make_shared<film::FilmLive>();
};

TEST_F(Presence, AWrongTabOrALongPlaceIsNeitherKept) {
  const std::string id = film("Here").id;
  EXPECT_EQ(call("live_here", {{"projectId", id}, {"tab", "x"}, {"place", std::string(200, 'p')}}).text, "null");
  EXPECT_EQ(wish(), (film::Want{id, std::nullopt, std::nullopt}));
  EXPECT_EQ(call("live_here", {{"projectId", id}, {"tab", json::object{{"id", "canvas"}}}, {"place", "canvas:1"}}).text,
            "null");
  EXPECT_EQ(wish(), (film::Want{id, json::value(json::object{{"id", "canvas"}}), std::string("canvas:1")}));
  EXPECT_EQ(call("live_cursor", cursor(id, 3)).text, "null");
  EXPECT_TRUE(film_live->own_cursor.value());
  EXPECT_EQ(call("live_here", {{"projectId", nullptr}}).text, "null");
  EXPECT_EQ(wish(), film::Want{});
  EXPECT_FALSE(film_live->own_cursor.value()) << "leaving the film withdraws the cursor";
}

TEST_F(Presence, OnlyTheFilmShownGetsTheCursorAndOnlyOnceEach) {
  const std::string id = account_film("Rain");
  const std::string other = account_film("Snow");
  start_room();
  ASSERT_EQ(call("live_here", {{"projectId", id}, {"tab", json::object{{"id", "t1"}}}}).text, "null");
  // A cursor set before the socket has said where this user is goes only after its next change.
  ASSERT_TRUE(heard(1, "here"));
  EXPECT_EQ(call("live_cursor", cursor(other, 9)).text, "null");
  EXPECT_EQ(call("live_cursor", cursor(id, 1)).text, "null");
  ASSERT_TRUE(heard(1));
  // The same cursor again, past the least gap between two: nothing new goes.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(call("live_cursor", cursor(id, 1)).text, "null");
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(call("live_cursor", cursor(id, 2)).text, "null");
  ASSERT_TRUE(heard(2));
  const std::vector<std::string> cursors = sent();
  ASSERT_EQ(cursors.size(), 2u) << fmt::format("{}", fmt::join(cursors, "\n"));
  EXPECT_NE(cursors[0].find(R"("x":1)"), std::string::npos) << cursors[0];
  EXPECT_NE(cursors[1].find(R"("x":2)"), std::string::npos) << cursors[1];
  for (const auto& h : server->room_heard()) EXPECT_NE(h.project, other);
}

}  // namespace
