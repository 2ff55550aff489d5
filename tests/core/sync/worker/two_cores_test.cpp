// Two program cores syncing through the local server over TLS, each a database on its own data
// folder with its own run-time and engine: one person on two computers. Started engines with
// their doorbells carry every edit across; a scene code made on both at once is settled by
// passes run by hand, so the order is the test's.
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/open/open.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"
#include "schema/registry.hpp"
#include "tests/core/sync/worker/server_rows.hpp"
#include "tests/core/sync/worker/two_cores_fixture.hpp"

namespace {

using namespace std::chrono_literals;

using quorvella_test::Computer;
using quorvella_test::until;

// Both computers sign in as the same person, so account rows are shared as well as films. Nothing
// syncs until a test starts the engines or runs a pass, and the databases hold no film yet.
struct TwoCores : ::testing::Test {
  TwoCores() {
    auto started = quorvella_server::Server::start();
    if (!started) throw std::runtime_error(started.error());
    server = std::move(started).value();
    a = std::make_unique<Computer>(*server, "user-1");
    b = std::make_unique<Computer>(*server, "user-1");
  }
  ~TwoCores() override {
    // The computers' tasks end with their run-times, before the server goes.
    b.reset();
    a.reset();
  }
  // Both at rest: nothing waits to go or to land.
  static void at_rest(Computer& c) {
    // The counts are read once, without waiting, so call this after passes have returned or after
    // until has seen both outboxes empty.
    EXPECT_EQ(c.query("SELECT count(*) FROM sync_outbox"), "0");
    EXPECT_EQ(c.query("SELECT count(*) FROM sync_held"), "0");
    EXPECT_EQ(c.query("SELECT count(*) FROM sync_deferred"), "0");
    // Empty queues alone would also fit a computer that lost a change, so its rows are compared
    // with the server's too, for the film prj_t and for the person's account.
    quorvella_test::equals_server(c.d, c.rt.executor(), *c.engine, "prj_t");
    quorvella_test::account_equals_server(c.d, c.rt.executor(), *c.engine, c.user);
  }
  // A's film, with a scene, made on A and taken by B.
  void a_film() {
    // The paths lie in A's own data folder. Both rows are written as the person's edits, the
    // project before the scene that refers to it, and they wait in A's outbox until its engine
    // runs.
    a->edit(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
        "('prj_t', 'Trip', 'trip', '" + (a->dir / "films" / "trip").string() + "', '" +
        (a->dir / "films" / "trip" / "context.md").string() + "', 't0', 'user-1', 'owner')");
    a->edit("INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_1', 'prj_t', 'S01', 't1', 't1')");
  }

  std::unique_ptr<quorvella_server::Server> server;
  std::unique_ptr<Computer> a;
  std::unique_ptr<Computer> b;
};

// These lists are compared between computers as plain text. Sorting by id or key keeps the order
// of arrival out of it, and deleted_at is included where a row can be marked deleted, so a
// deletion that didn't travel shows as a difference.
constexpr const char* scenes = "SELECT id, project_id, code, title, deleted_at FROM scenes ORDER BY id";
constexpr const char* notes = "SELECT id, canvas_id, text, author_id, deleted_at FROM notes ORDER BY id";
constexpr const char* canvases = "SELECT id, scene_id, deleted_at FROM canvases ORDER BY id";
constexpr const char* pictures = "SELECT id, run_id, hash FROM images ORDER BY id";
constexpr const char* marks = "SELECT id, video_id, in_frame, out_frame, deleted_at FROM video_marks ORDER BY id";
// The key pattern leaves out settings that the test didn't write itself.
constexpr const char* settings = "SELECT user_id, key, value FROM user_settings WHERE key LIKE 'test.%' ORDER BY key";

// Thirteen edits are made in all, two by a_film and eleven after it. The setting belongs to the
// person and not to the film, which leaves the twelve that the film's history on the server must
// show at the end. A change sent twice would push that number up.
TEST_F(TwoCores, EveryEditOnOneArrivesOnTheOther) {
  a->start(*server);
  b->start(*server);
  // The server must see both doorbells and both computers must see theirs as up before the first
  // edit, so that the edits travel over live connections.
  ASSERT_TRUE(server->wait_doorbells(2));
  ASSERT_TRUE(until([&] { return a->handle->live->up.load() && b->handle->live->up.load(); }));

  a_film();
  // The scene has to be on B before B edits it, as an UPDATE that finds no row changes nothing and
  // the test would wait for a title that never comes.
  ASSERT_TRUE(until([&] { return b->query("SELECT code FROM scenes WHERE id = 'scn_1'") == "S01"; }))
      << b->query(scenes);
  EXPECT_EQ(b->query("SELECT name, account_id FROM projects WHERE id = 'prj_t'"), "Trip|user-1");

  // Each side edits; the other hears of it through its doorbell.
  b->edit("UPDATE scenes SET title = 'Harbour', updated_at = 't2' WHERE id = 'scn_1'");
  a->edit("INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES "
          "('cnv_scn_1', 'prj_t', 'scn_1', 't3', 't3')");
  a->edit("INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, author_id, created_at, updated_at) VALUES "
          "('nte_1', 'prj_t', 'cnv_scn_1', 1, 2, 'Wider', 'Ada', 'user-1', 't4', 't4')");
  b->edit("INSERT INTO user_settings (user_id, key, value) VALUES ('user-1', 'test.zoom', '2')");
  // A picture made on A; a video's mark made on B.
  a->edit("INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
          "media) VALUES ('run_1', 'prj_t', 'm', 'p', '{}', 'done', 'user', 't', 't', 'image')");
  a->edit("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at) "
          "VALUES ('img_1', 'run_1', 'prj_t', 0, 1, 1, 'ab', 't')");
  b->edit("INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
          "media) VALUES ('run_v', 'prj_t', 'm', 'p', '{}', 'done', 'user', 't', 't', 'video')");
  b->edit("INSERT INTO videos (id, run_id, project_id, scene_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, "
          "hash, created_at) VALUES ('vid_1', 'run_v', 'prj_t', 'scn_1', 0, 1, 1, 1000, 24, 1, 1, 'cd', 't')");
  b->edit("INSERT INTO video_marks (id, video_id, in_frame, out_frame, author, created_at, updated_at) "
          "VALUES ('mrk_1', 'vid_1', 2, 5, 'Ada', 't', 't')");
  a->edit("INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_2', 'prj_t', 'S02', 't5', 't5')");
  // Deleting sets a stamp and keeps the row, so scn_1 is still listed on both sides with its title
  // and t6, and its canvas and note stay in place.
  b->edit("UPDATE scenes SET deleted_at = 't6', updated_at = 't6' WHERE id = 'scn_1'");

  // Equal rows aren't enough to stop waiting. The outboxes must be empty as well, because at_rest
  // counts them once and would fail on an edit that had landed but was not yet cleared.
  auto same = [&] {
    for (const char* q : {scenes, notes, canvases, settings, pictures, marks})
      if (a->query(q) != b->query(q)) return false;
    return a->query("SELECT count(*) FROM sync_outbox") == "0" && b->query("SELECT count(*) FROM sync_outbox") == "0";
  };
  ASSERT_TRUE(until(same)) << "A:\n" << a->query(scenes) << "\nB:\n" << b->query(scenes);
  EXPECT_EQ(a->query(scenes), "scn_1|prj_t|S01|Harbour|t6,scn_2|prj_t|S02||-");
  EXPECT_EQ(a->query(notes), "nte_1|cnv_scn_1|Wider|user-1|-");
  EXPECT_EQ(a->query(settings), "user-1|test.zoom|2");
  EXPECT_EQ(b->query(pictures), "img_1|run_1|ab");
  EXPECT_EQ(a->query(marks), "mrk_1|vid_1|2|5|-");
  at_rest(*a);
  at_rest(*b);
  // Each edit went up once: the server's history holds every change just once.
  EXPECT_EQ(server->sync().head("prj_t"), 12);
}

// Two different scenes claim the code S07 in one film. The doorbells stay off here, so the order
// of the passes alone decides whose insert the server meets first.
TEST_F(TwoCores, OneSceneCodeMadeOnBothIsTakenAndTheLaterToldAndGone) {
  a_film();
  ASSERT_EQ(a->pass(false), "done");
  ASSERT_EQ(b->pass(true), "done");
  ASSERT_EQ(b->query("SELECT code FROM scenes"), "S01");

  a->edit("INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_a', 'prj_t', 'S07', 't2', 't2')");
  b->edit("INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_b', 'prj_t', 'S07', 't3', 't3')");
  // A goes first, so S07 is taken when B's insert arrives. B's pass still answers "done": a
  // refused change is settled within the pass and reported through the hub, and doesn't stop it.
  EXPECT_EQ(a->pass(false), "done");
  EXPECT_EQ(b->pass(false), "done");
  // The later's row is gone and the person told; the earlier's row arrives in its place.
  const auto told = b->refused();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].project_id, std::optional<std::string>("prj_t"));
  // The full passes let both sides take whatever the other's push left behind before they are
  // compared. B must end with scn_a under S07 and no trace of scn_b.
  EXPECT_EQ(a->pass(true), "done");
  EXPECT_EQ(b->pass(true), "done");
  EXPECT_EQ(b->query("SELECT id, code FROM scenes ORDER BY id"), "scn_1|S01,scn_a|S07");
  EXPECT_EQ(a->query(scenes), b->query(scenes));
  at_rest(*a);
  at_rest(*b);
}

// The film on both computers, A's pushed and B's taken.
struct Shared : TwoCores {
  // A fatal failure here keeps the test body from running, so the tests below can rely on scn_1
  // being on both computers with empty hands on either side.
  void SetUp() override {
    a_film();
    ASSERT_EQ(a->pass(false), "done");
    ASSERT_EQ(b->pass(true), "done");
    ASSERT_EQ(b->query("SELECT code FROM scenes"), "S01");
  }
  // Needed where a test calls a single step of the engine directly and has to supply the sign-in
  // header itself.
  quorvella_core::sync::net::Headers headers_of(const std::string& user) {
    return {{"authorization", "Bearer " + server->token_for(user)}};
  }
};

// Here the later writer loses, unlike a plain title edit, because a move carries the version it
// started from. Both cards start at x 0 from the same version.
TEST_F(Shared, ACardMovedOnBothIsChangedForTheLaterAndRolledBack) {
  a->edit("INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
          "media) VALUES ('run_1', 'prj_t', 'm', 'p', '{}', 'done', 'user', 't', 't', 'image')");
  a->edit("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at) "
          "VALUES ('img_1', 'run_1', 'prj_t', 0, 1, 1, 'ab', 't')");
  a->edit("INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES "
          "('cnv_scn_1', 'prj_t', 'scn_1', 't', 't')");
  a->edit("INSERT INTO canvas_nodes (id, canvas_id, kind, image_id, x, y, created_at, updated_at) VALUES "
          "('nod_1', 'cnv_scn_1', 'card', 'img_1', 0, 0, 't', 't')");
  ASSERT_EQ(a->pass(false), "done");
  ASSERT_EQ(b->pass(true), "done");
  ASSERT_EQ(b->query("SELECT x FROM canvas_nodes"), "0.0");
  // Drops anything told during the setup, so the count of one below is about the move.
  b->refused();

  // A move as the canvas writes it: the version it moved from goes with it.
  auto move = [](Computer& c, int x) {
    // The update, its mutation and the version check are written in one unit of work. If a step
    // fails, the whole move is undone and no half-described change is left to be sent.
    quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
      auto done = c.d.atomic([&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<void> {
        BOOST_OUTCOME_TRY(tx.connection().execute("UPDATE canvas_nodes SET x = ?1 WHERE id = 'nod_1'", x));
        BOOST_OUTCOME_TRY(auto mutation, quorvella_core::sync::begin(tx.connection(), quorvella_core::sync::you));
        BOOST_OUTCOME_TRY(quorvella_core::sync::cas(tx.connection(), mutation));
        return quorvella_core::success();
      });
      ASSERT_TRUE(done) << done.error().to_string();
    });
  };
  // A's move to 10 is accepted and changes the version. B's move to 20 still names the old one, so
  // it is refused, and B's card goes to 10, the server's value, and not back to 0.
  move(*a, 10);
  move(*b, 20);
  EXPECT_EQ(a->pass(false), "done");
  EXPECT_EQ(b->pass(false), "done");
  const auto told = b->refused();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "Couldn't save moving the card. It's back where it was.");
  EXPECT_EQ(b->query("SELECT x FROM canvas_nodes"), "10.0");
  EXPECT_EQ(a->pass(true), "done");
  EXPECT_EQ(a->query("SELECT id, x FROM canvas_nodes"), b->query("SELECT id, x FROM canvas_nodes"));
  at_rest(*a);
  at_rest(*b);
}

// Both computers insert the canvas under the same id, so the server sees one row written twice and
// not two canvases for one scene. Nothing has to be merged, which the empty merges on B's engine
// confirm.
TEST_F(Shared, OneScenesCanvasOpenedOnBothIsOneRow) {
  for (Computer* c : {a.get(), b.get()})
    c->edit("INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES "
            "('cnv_scn_1', 'prj_t', 'scn_1', 't', 't')");
  EXPECT_EQ(a->pass(false), "done");
  EXPECT_EQ(b->pass(false), "done");
  EXPECT_TRUE(b->engine->merges.locked()->empty());
  EXPECT_EQ(a->pass(true), "done");
  for (Computer* c : {a.get(), b.get()}) {
    EXPECT_EQ(c->query(canvases), "cnv_scn_1|scn_1|-");
    at_rest(*c);
  }
}

// Both computers change the same title without a version, so the edit that reaches the server last
// wins. The test stops between pull and push to see that A's unsent title isn't overwritten.
TEST_F(Shared, APulledValueWaitsUnderAnUnsentEditAndIsThenReleased) {
  b->edit("UPDATE scenes SET title = 'From B', updated_at = 't2' WHERE id = 'scn_1'");
  ASSERT_EQ(b->pass(false), "done");
  a->edit("UPDATE scenes SET title = 'From A', updated_at = 't3' WHERE id = 'scn_1'");
  // A pull alone, the edit still unsent: the pulled title waits.
  auto pulled = quorvella_test::await(a->rt.executor(), a->engine->pull_project_as("prj_t", headers_of("user-1")));
  // No value means the pull wasn't stopped. B's title has arrived by now, but it sits in sync_held
  // while the scene still shows A's.
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(a->query("SELECT title FROM scenes"), "From A");
  EXPECT_EQ(a->query("SELECT count(*) FROM sync_held"), "1");
  // The pass sends the edit; its own batch coming back lets the held value go.
  EXPECT_EQ(a->pass(false), "done");
  // A's edit went up after B's, so B takes "From A" and the held "From B" never shows on A.
  EXPECT_EQ(b->pass(true), "done");
  EXPECT_EQ(a->query("SELECT title FROM scenes"), "From A");
  EXPECT_EQ(a->query(scenes), b->query(scenes));
  at_rest(*a);
  at_rest(*b);
}

TEST_F(Shared, AnotherPersonEditsThenAsAViewerIsSetAside) {
  server->session_for("user-2", "bea@example.com", std::string("Bea"));
  // This third computer is local to the test, so it is destroyed before the fixture takes the
  // server down.
  Computer c(*server, "user-2");
  // The requests go through A's engine because user-1 owns the film. An answer that isn't a
  // response gives 0, which can't be mistaken for the 200 the test asks for.
  auto ask = [&](const std::string& path, const std::string& role) {
    boost::json::value body = boost::json::object{{"email", "bea@example.com"}, {"role", role}};
    auto answer = quorvella_test::await(a->rt.executor(), a->engine->request("POST", path, body));
    const auto* resp = std::get_if<quorvella_core::routing::Resp>(&answer);
    return resp != nullptr ? resp->status : 0;
  };
  ASSERT_EQ(ask("/v1/projects/prj_t/members", "editor"), 200);
  ASSERT_EQ(c.pass(true), "done");
  ASSERT_EQ(c.query("SELECT code FROM scenes"), "S01");

  // The editor's edit reaches the owner; per-person rows stay with their person.
  c.edit("UPDATE scenes SET title = 'Bea', updated_at = 't2' WHERE id = 'scn_1'");
  // Both people write the same key, so a setting that leaked to the other person would show up as
  // a second row or a changed value.
  c.edit("INSERT INTO user_settings (user_id, key, value) VALUES ('user-2', 'test.zoom', '3')");
  a->edit("INSERT INTO user_settings (user_id, key, value) VALUES ('user-1', 'test.zoom', '1')");
  EXPECT_EQ(c.pass(false), "done");
  EXPECT_EQ(a->pass(true), "done");
  EXPECT_EQ(a->query("SELECT title FROM scenes"), "Bea");
  EXPECT_EQ(a->query(settings), "user-1|test.zoom|1");
  EXPECT_EQ(c.pass(true), "done");
  EXPECT_EQ(c.query(settings), "user-2|test.zoom|3");

  // As a viewer: the edit is set aside, the person told, the film taken again as the server has it.
  ASSERT_EQ(ask("/v1/projects/prj_t/members/role", "viewer"), 200);
  // C passes once after its role changes, and what it was told up to then is dropped, so the
  // single message below belongs to the edit made as a viewer.
  ASSERT_EQ(c.pass(true), "done");
  c.refused();
  c.edit("UPDATE scenes SET title = 'Bea again', updated_at = 't3' WHERE id = 'scn_1'");
  // The pass ends normally although the edit isn't accepted. The outbox is emptied and the title
  // returns to the last one the server took, so the edit isn't tried again.
  EXPECT_EQ(c.pass(false), "done");
  const auto told = c.refused();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "You can view Trip. Your changes weren't kept.");
  EXPECT_EQ(c.query("SELECT title FROM scenes"), "Bea");
  EXPECT_EQ(c.query("SELECT count(*) FROM sync_outbox"), "0");
  EXPECT_EQ(a->query(scenes), c.query(scenes));
  at_rest(c);
}

}  // namespace
