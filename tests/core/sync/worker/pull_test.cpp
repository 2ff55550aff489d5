// Pulling from the local server's relay: this computer's batch coming back, a child before its
// parent, pages without a usable seq, 410 and a film taken whole, film ids in the query, and the
// account's lists of films and of workspaces.
#include <gtest/gtest.h>

#include "core/sync/apply/apply.hpp"
#include "core/sync/worker/positions.hpp"
#include "core/sync/worker/pull.hpp"
#include "tests/core/sync/worker/relay_fixture.hpp"

namespace {

namespace worker = quorvella_core::sync::worker;
namespace apply = quorvella_core::sync::apply;
using quorvella_server::Knob;
using worker::Stop;
namespace ev = quorvella_core::hub::events;

// Film prj_a is on the server under user-1 before each test body runs, so pushes and pulls for it
// have a film to answer for.
struct Pull : ::testing::Test, quorvella_test::RelayFixture {
  void SetUp() override { server->add_film("prj_a", "user-1"); }
  // Runs one film pull to its end and turns the optional Stop into text, so that a test compares a
  // single string: "done" when there was no stop, otherwise the debug form such as "Retry(200)".
  std::string pulled(const std::string& film = "prj_a") {
    auto stop = quorvella_test::await(rt.executor(), engine->pull_project_as(film, headers()));
    return stop ? worker::debug(*stop) : std::string("done");
  }
};

// The push alone doesn't empty the outbox. The batch took seq 1 on the server, and its row goes
// when the pull passes that seq, which moves the cursor from 0 to 1.
TEST_F(Pull, ThisComputersBatchComesBackAndLetsHeldValuesThrough) {
  s.put("scenes", "scn_a", "update", R"({"code":"S05"})");
  ASSERT_TRUE(std::holds_alternative<worker::Engine::Pushed>(push()));
  // Seq 2 is newer than the batch's own seq 1, so the held title must be written once the batch's
  // row has left the outbox. A held value older than the batch would be dropped instead.
  ASSERT_TRUE(quorvella_test::in_pull(s.d, [](const auto& c) {
    return apply::hold(c, "scenes", "scn_a", "title", boost::json::value("Held"), 2);
  }));
  EXPECT_EQ(pulled(), "done");
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox"), "0");
  EXPECT_EQ(s.query("SELECT code, title FROM scenes"), "S05|Held");
  EXPECT_EQ(worker::cursor(s.d, "user-1", "prj_a").value().cursor, 1);
}

TEST_F(Pull, AChildBeforeItsParentWaitsAndThenLands) {
  // The node at seq 1 names cnv_1, which arrives only at seq 2, so it has to wait in sync_deferred
  // and be tried again after the canvas. Between them sits a delete whose seq, 2.5, is no whole
  // number.
  server->script("GET", "/v1/pull",
                 {Knob::json(200, R"({"changes":[
      {"seq":1,"entity":"canvas_nodes","entity_id":"nod_1","op":"insert","row":{"id":"nod_1","canvas_id":"cnv_1",
       "kind":"group","created_at":"t"}},
      {"seq":2.5,"entity":"scenes","entity_id":"scn_a","op":"delete"},
      {"seq":2,"entity":"canvases","entity_id":"cnv_1","op":"insert","row":{"id":"cnv_1","project_id":"prj_a",
       "created_at":"t"}}],"more":false})")});
  EXPECT_EQ(pulled(), "done");
  EXPECT_EQ(s.query("SELECT id, canvas_id FROM canvas_nodes"), "nod_1|cnv_1");
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_deferred"), "0");
  // scn_a is still there, so the delete at 2.5 was passed over without stopping the page, and the
  // cursor ends at 2, the last usable seq.
  EXPECT_EQ(s.query("SELECT count(*) FROM scenes"), "1");
  EXPECT_EQ(worker::cursor(s.d, "user-1", "prj_a").value().cursor, 2);
}

TEST_F(Pull, APageWithoutAUsableSeqIsAskedForOnce) {
  // The page says there is more but gives no seq to move the cursor to. Following "more" would ask
  // from the same position again and again, so the pull stops with a retry after one request.
  server->script("GET", "/v1/pull", {Knob::json(200, R"({"changes":[{"entity":"scenes"}],"more":true})")});
  EXPECT_EQ(pulled(), "Retry(200)");
  EXPECT_EQ(server->count("GET", "/v1/pull"), 1u);
}

TEST_F(Pull, GoneTakesTheFilmWholeAndItConverges) {
  s.pulled("INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_b', 'prj_a', 'S09', 't', 't')");
  // Queues the insert of scn_b, so that the push tells the server about it. Nothing here sends
  // scn_a, which is why the server's snapshot won't list it.
  s.put("scenes", "scn_b", "insert", R"({"id":"scn_b","project_id":"prj_a","code":"S09","created_at":"t"})");
  ASSERT_TRUE(std::holds_alternative<worker::Engine::Pushed>(push()));
  // 410 means that the pull can't go on from this cursor. The engine turns to the snapshot within
  // the same call, so the caller still sees "done".
  server->script("GET", "/v1/pull", {Knob::json(410, "{}")});
  EXPECT_EQ(pulled(), "done");
  // The server lists scn_b only: this computer's scn_a goes, the flag clears at the head.
  EXPECT_EQ(s.query("SELECT id FROM scenes"), "scn_b");
  EXPECT_EQ(worker::cursor(s.d, "user-1", "prj_a").value(), (worker::Position{1, 1, false}));
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox"), "0");
}

// The film id holds characters that mean something in a URL: a bare & would start another
// parameter and a bare # would cut the rest off as a fragment. They must arrive as %26 and %23.
TEST_F(Pull, AFilmIdReachesTheServerIntactAndAStrangersFilmIsLeftAlone) {
  EXPECT_EQ(pulled("prj_a&b#c"), "done");
  auto asked = server->requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().query, "project=prj_a%26b%23c&since=0&limit=500");
  // Taken whole, too.
  ASSERT_TRUE(worker::set_snapshot(s.d, "user-1", "prj_a&b#c"));
  EXPECT_EQ(pulled("prj_a&b#c"), "done");
  // The earlier list is a copy, so it has to be read again to see the new request.
  asked = server->requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().path, "/v1/snapshot");
  EXPECT_EQ(asked.back().query, "project=prj_a%26b%23c");
}

TEST_F(Pull, AnAccountListThatIsNoListEndsNoShare) {
  // A share that is still running: ended_at is left null, and the last check looks for any that
  // got a value.
  s.pulled("INSERT INTO project_shares (project_id, account_id, owner_json) VALUES ('prj_o', 'user-1', '{}');"
           "UPDATE projects SET account_id = 'user-1', role = 'editor' WHERE id = 'prj_o'");
  // "projects" is an object here, not an array. Read as an empty list it would mean that the
  // account has no films, and the share of prj_o would be ended by a malformed reply.
  server->script("GET", "/v1/pull/user", {Knob::json(200, R"({"projects":{}})")});
  auto stop = quorvella_test::await(rt.executor(), engine->pull_as("user-1", headers()));
  ASSERT_TRUE(stop);
  EXPECT_EQ(worker::debug(*stop), "Retry(200)");
  EXPECT_EQ(s.query("SELECT count(*) FROM project_shares WHERE ended_at IS NOT NULL"), "0");
}

TEST_F(Pull, TheAccountPullBringsTheWorkspacesAndTellsOnlyAChange) {
  // A team made on the server, beside the drafts workspace the first request made.
  auto made = quorvella_test::await(rt.executor(),
                                    engine->request("POST", "/v1/workspaces", boost::json::value{{"name", "Team"}}));
  ASSERT_TRUE(std::holds_alternative<quorvella_core::routing::Resp>(made));
  ASSERT_EQ(std::get<quorvella_core::routing::Resp>(made).status, 200);
  // The account's counterpart of pulled(): it fetches the lists of films and workspaces, not one
  // film's changes.
  auto pulled_user = [&] {
    auto stop = quorvella_test::await(rt.executor(), engine->pull_as("user-1", headers()));
    return stop ? worker::debug(*stop) : std::string("done");
  };
  // The rows, then the create flag and the said mark.
  auto copy = [&] {
    return s.query("SELECT name, role, people, position FROM workspaces WHERE account_id = 'user-1' ORDER BY position") +
           " " +
           s.query("SELECT value FROM settings WHERE key IN ('workspace_create:user-1', 'workspaces_said:user-1') "
                   "ORDER BY key");
  };
  EXPECT_EQ(pulled_user(), "done");
  EXPECT_EQ(copy(), "Drafts|admin|1|0,Team|admin|1|1 1,1");
  // Compares each workspace's id with the stored drafts id: 1 for Drafts at position 0, 0 for Team
  // at position 1.
  EXPECT_EQ(s.query("SELECT id = (SELECT value FROM settings WHERE key = 'workspace_drafts:user-1') FROM workspaces "
                    "ORDER BY position"),
            "1,0");
  // sent() empties the receiver, so each later check counts only the events since this one.
  EXPECT_EQ(sent<ev::WorkspacesChanged>().size(), 1u);

  // The same list again: no event.
  EXPECT_EQ(pulled_user(), "done");
  EXPECT_EQ(copy(), "Drafts|admin|1|0,Team|admin|1|1 1,1");
  EXPECT_TRUE(sent<ev::WorkspacesChanged>().empty());

  // Creation turned off on the server: the flag follows, told once.
  server->allow_workspaces(false);
  EXPECT_EQ(pulled_user(), "done");
  EXPECT_EQ(copy(), "Drafts|admin|1|0,Team|admin|1|1 0,1");
  EXPECT_EQ(sent<ev::WorkspacesChanged>().size(), 1u);
}

}  // namespace
