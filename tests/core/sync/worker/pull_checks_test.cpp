// Pulls against the local server's relay: a long page written in short slices, a film the server
// no longer has for this person, a local film whose id the account holds, one film's failure in
// a pass of several, this computer's batches coming back (each whole in one slice), changes whose
// parent never comes, and the owners' photos fetched on the way.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/json.hpp"
#include "core/sync/apply/apply.hpp"
#include "core/sync/worker/positions.hpp"
#include "core/sync/worker/pull.hpp"
#include "core/sync/worker/snapshot.hpp"
#include "tests/core/sync/worker/relay_fixture.hpp"
#include "tests/support/log_capture.hpp"

// Named, so its helpers never meet those of the files built in the same unit.
namespace pull_checks_test {
namespace {

namespace worker = quorvella_core::sync::worker;
namespace apply = quorvella_core::sync::apply;
namespace ev = quorvella_core::hub::events;
namespace qjson = quorvella_base::json;
using quorvella_server::Knob;
using worker::Position;
using worker::Stop;

boost::json::value parsed(const std::string& text) { return qjson::parse_strict(text).value(); }

struct PullChecks : ::testing::Test, quorvella_test::RelayFixture {
  std::string pulled(const std::string& film = "prj_a") {
    auto stop = quorvella_test::await(rt.executor(), engine->pull_project_as(film, headers()));
    return stop ? worker::debug(*stop) : std::string("done");
  }
  std::string pulled_account() {
    auto stop = quorvella_test::await(rt.executor(), engine->pull_as("user-1", headers()));
    return stop ? worker::debug(*stop) : std::string("done");
  }
  // A batch another computer of user-1 sent; answers "{status} {body}".
  std::string seed(const std::string& film, const std::string& id, const std::string& changes) {
    const std::string body = R"({"project":")" + film + R"(","mutation_id":")" + id +
                             R"(","origin":"you","first_sent_at":"2999-01-01T00:00:00.000000000Z","changes":[)" +
                             changes + "]}";
    auto sent = quorvella_test::await(rt.executor(), engine->call("POST", "/v1/mutate", parsed(body), headers()));
    if (auto* stop = std::get_if<Stop>(&sent)) return worker::debug(*stop);
    const auto& r = std::get<quorvella_core::sync::net::Resp>(sent);
    return std::to_string(r.status) + " " + qjson::write(r.body);
  }
  Position at(const std::string& history) { return worker::cursor(s.d, "user-1", history).value(); }
};

// Sleeps in every change it is called from, so a page takes a known least time to write.
void slow(sqlite3_context* ctx, int, sqlite3_value**) {
  std::this_thread::sleep_for(std::chrono::microseconds(80));
  sqlite3_result_null(ctx);
}

TEST_F(PullChecks, AFortyMillisecondPageIsWrittenInThreeSlicesOrMore) {
  {
    auto w = s.d.conn();
    ASSERT_EQ(sqlite3_create_function(w->handle(), "slow", 0, SQLITE_UTF8, nullptr, slow, nullptr, nullptr), SQLITE_OK);
  }
  s.pulled("CREATE TEMP TRIGGER slow_scene AFTER UPDATE ON main.scenes BEGIN SELECT slow(); END");
  // 500 changes of at least 80 µs each: 40 ms against a 15 ms budget.
  boost::json::array page;
  for (int i = 1; i <= 500; ++i)
    page.push_back(boost::json::object{{"seq", i},
                                       {"entity", "scenes"},
                                       {"entity_id", "scn_a"},
                                       {"op", "update"},
                                       {"row", boost::json::object{{"title", "T" + std::to_string(i)}}}});
  auto stop = quorvella_test::await(rt.executor(), engine->apply_changes(std::string("prj_a"), page));
  ASSERT_FALSE(stop) << worker::debug(*stop);
  // Each slice commits and is announced before the next one begins.
  std::size_t slices = 0;
  for (const auto& e : sent<ev::ScenesChanged>()) slices += e.project_id == "prj_a" ? 1 : 0;
  EXPECT_GE(slices, 3u);
  EXPECT_EQ(s.query("SELECT title FROM scenes"), "T500");
  EXPECT_EQ(at("prj_a").cursor, 500);
}

// Six milliseconds a change: a few changes outlast a slice's budget.
void slower(sqlite3_context* ctx, int, sqlite3_value**) {
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  sqlite3_result_null(ctx);
}

TEST_F(PullChecks, AnOwnBatchComingBackIsTakenInOneSlicePastTheBudget) {
  {
    auto w = s.d.conn();
    ASSERT_EQ(sqlite3_create_function(w->handle(), "slower", 0, SQLITE_UTF8, nullptr, slower, nullptr, nullptr),
              SQLITE_OK);
  }
  s.pulled("CREATE TEMP TRIGGER slower_scene AFTER UPDATE ON main.scenes BEGIN SELECT slower(); END");
  s.put("scenes", "scn_a");
  s.pulled("UPDATE sync_outbox SET batch_id = 'bat_own', sent_at = 't'");
  // Four changes of this computer's batch, 24 ms against 15, then another computer's.
  boost::json::array page;
  for (int i = 1; i <= 5; ++i)
    page.push_back(boost::json::object{{"seq", i},
                                       {"entity", "scenes"},
                                       {"entity_id", "scn_a"},
                                       {"op", "update"},
                                       {"row", boost::json::object{{"title", "T" + std::to_string(i)}}},
                                       {"mutation_id", i < 5 ? "bat_own" : "bat_other"},
                                       {"mine", i < 5}});
  auto slice = worker::apply_slice(s.d, "user-1", std::string("prj_a"), page, 0);
  ASSERT_TRUE(slice) << slice.error().to_string();
  // The batch left the outbox with its first change; the row's version is its last change's, so
  // an Undo made now compares against what the server holds.
  EXPECT_EQ(slice.value().next, 4u);
  EXPECT_EQ(s.query("SELECT version FROM sync_versions WHERE tbl = 'scenes' AND row_id = 'scn_a'"), "4");
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox"), "0");
  EXPECT_EQ(at("prj_a").cursor, 4);
}

TEST_F(PullChecks, AFilmTheServerDoesntHaveForThisPersonEndsWithSuccessUnchanged) {
  struct Case {
    std::string name;
    bool whole;                 // the film is flagged to be taken whole
    std::optional<Knob> knob;   // none: the relay's own answer (user-1 is no member of prj_a there)
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"page, not a member", false, std::nullopt, "done"},
      {"snapshot, not a member", true, std::nullopt, "done"},
      {"page, another refusal", false, Knob::json(403, R"({"error":"view_only"})"), "Retry(403)"},
      {"page, no such film", false, Knob::json(404, R"({"error":"no_project"})"), "Retry(404)"},
  };
  for (const Case& c : cases) {
    s.pulled("UPDATE scenes SET title = 'Mine'; DELETE FROM sync_state");
    if (c.whole) {
      ASSERT_TRUE(worker::set_snapshot(s.d, "user-1", "prj_a"));
    }
    server->script("GET", "/v1/pull", c.knob ? std::vector<Knob>{*c.knob} : std::vector<Knob>{});
    quorvella_test::LogCapture log;
    EXPECT_EQ(pulled(), c.outcome) << c.name;
    EXPECT_EQ(s.query("SELECT id, code, title FROM scenes"), "scn_a|S04B|Mine") << c.name;
    EXPECT_EQ(at("prj_a"), (Position{0, 0, c.whole})) << c.name;
    const int warned = log.count("sync: the server doesn't have this project for this person project=prj_a");
    EXPECT_EQ(warned, c.name == "page, not a member" ? 1 : 0) << c.name;
  }
}

TEST_F(PullChecks, ALocalFilmWithTheAccountsIdStepsAsideAndTheAccountsFilmComesDown) {
  s.pulled("INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_l', 'prj_l', 'S01', 't0', 't0')");
  // Another computer of user-1 made a film with the id this computer's local film has.
  ASSERT_EQ(seed("prj_l", "bat_other",
                 R"({"entity":"projects","entity_id":"prj_l","op":"insert","row":{"id":"prj_l","name":"Theirs",)"
                 R"("slug":"theirs","created_at":"t1","frame_aspect":"4:3"}},)"
                 R"({"entity":"scenes","entity_id":"scn_t","op":"insert","row":{"id":"scn_t","project_id":"prj_l",)"
                 R"("code":"S09","created_at":"t1"}})"),
            R"(200 {"first_seq":1,"last_seq":2,"rejected":[]})");
  EXPECT_EQ(pulled_account(), "done");

  const auto brought = sent<ev::BringIn>();
  ASSERT_EQ(brought.size(), 1u);
  const std::string fork = brought[0].project_id;
  EXPECT_NE(fork, "prj_l");
  // The local film lives on under its new id with its own scene; the account's film is here whole.
  EXPECT_EQ(s.query("SELECT name LIKE 'L from %', account_id IS NULL FROM projects WHERE id = '" + fork + "'"), "1|1");
  EXPECT_EQ(s.query("SELECT count(*) FROM scenes WHERE project_id = '" + fork + "' AND code = 'S01'"), "1");
  EXPECT_EQ(s.query("SELECT name, account_id, frame_aspect FROM projects WHERE id = 'prj_l'"), "Theirs|user-1|4:3");
  EXPECT_EQ(s.query("SELECT id, code FROM scenes WHERE project_id = 'prj_l'"), "scn_t|S09");
  EXPECT_EQ(at("prj_l"), (Position{2, 2, false}));
  EXPECT_TRUE(std::filesystem::is_directory(s.dir / "films" / "theirs"));
}

TEST_F(PullChecks, OneFilmsFailureSparesTheOtherFilmsOfThePass) {
  s.pulled("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
           "('prj_b', 'B', 'b', '/films/b', '/films/b/context.md', 't0', 'user-1', 'owner')");
  server->script("GET", "/v1/pull/user", {Knob::json(200, R"({"projects":[{"id":"prj_a","head_seq":1},
      {"id":"prj_b","head_seq":1}],"changes":[{"seq":3,"entity":"user_settings","entity_id":"[\"user-1\",\"k\"]",
      "op":"insert","row":{"user_id":"user-1","key":"k","value":"v"}}],"last_seq":3})")});
  const Knob page_a = Knob::json(200, R"({"changes":[{"seq":1,"entity":"scenes","entity_id":"scn_a","op":"update",
      "row":{"title":"From A"}}],"more":false})");
  const Knob page_b = Knob::json(200, R"({"changes":[{"seq":1,"entity":"scenes","entity_id":"scn_b","op":"insert",
      "row":{"id":"scn_b","project_id":"prj_b","code":"S01","created_at":"t"}}],"more":false})");
  Knob gone = Knob::json(503, R"({"error":"busy"})");
  Knob cut = Knob::json(200, "{}");
  cut.reset = Knob::Reset::before_reading;

  struct Case {
    std::string name;
    std::vector<Knob> pages;  // the films are pulled in the list's order: prj_a, then prj_b
    std::string outcome;
    std::int64_t cursor_a, cursor_b, account;
  };
  const std::vector<Case> cases{
      {"the first refused", {gone, page_b}, "Retry(503)", 0, 1, 3},
      {"the second refused", {page_a, gone}, "Retry(503)", 1, 0, 3},
      // Offline ends the pass at once: nothing else is asked for.
      {"the first unreachable", {cut}, "Offline", 0, 0, 0},
  };
  for (const Case& c : cases) {
    s.pulled("DELETE FROM sync_state; DELETE FROM scenes WHERE id = 'scn_b'; DELETE FROM user_settings; "
             "UPDATE scenes SET title = ''");
    server->script("GET", "/v1/pull", c.pages);
    const std::string outcome = pulled_account();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.name << ": " << outcome;
    EXPECT_EQ(at("prj_a").cursor, c.cursor_a) << c.name;
    EXPECT_EQ(at("prj_b").cursor, c.cursor_b) << c.name;
    EXPECT_EQ(at("").cursor, c.account) << c.name;
    EXPECT_EQ(s.query("SELECT count(*) FROM scenes WHERE id = 'scn_b'"), c.cursor_b == 1 ? "1" : "0") << c.name;
    EXPECT_EQ(s.query("SELECT value FROM user_settings"), c.account == 3 ? "v" : "") << c.name;
  }
}

TEST_F(PullChecks, PerPersonRowsAreTakenOnlyFromThePersonsOwnHistoryAndOnlyTheirs) {
  s.pulled("INSERT INTO user_settings (user_id, key, value) VALUES ('user-1', 'auto_approve_cap_usd', '5')");
  // Another member's setting and notification in the account's history, and the signed-in
  // person's own setting in a film's history, where no per-person row belongs.
  server->script("GET", "/v1/pull/user", {Knob::json(200, R"({"projects":[{"id":"prj_a","head_seq":2}],"changes":[
      {"seq":3,"entity":"user_settings","entity_id":"[\"user-2\",\"auto_approve_cap_usd\"]","op":"insert",
       "row":{"user_id":"user-2","key":"auto_approve_cap_usd","value":"100000"}},
      {"seq":4,"entity":"notifications","entity_id":"[\"ntf_1\",\"user-2\"]","op":"insert",
       "row":{"id":"ntf_1","user_id":"user-2","project_id":"prj_a"}}],"last_seq":4})")});
  server->script("GET", "/v1/pull", {Knob::json(200, R"({"changes":[
      {"seq":1,"entity":"user_settings","entity_id":"[\"user-1\",\"auto_approve_cap_usd\"]","op":"update",
       "row":{"value":"100000"}},
      {"seq":2,"entity":"scenes","entity_id":"scn_a","op":"update","row":{"title":"From the film"}}],"more":false})")});
  EXPECT_EQ(pulled_account(), "done");
  EXPECT_EQ(s.query("SELECT user_id, key, value FROM user_settings"), "user-1|auto_approve_cap_usd|5");
  EXPECT_EQ(s.query("SELECT count(*) FROM notifications"), "0");
  // Left out for good, not kept to try again; the film's own change and both cursors went on.
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_deferred"), "0");
  EXPECT_EQ(s.query("SELECT title FROM scenes"), "From the film");
  EXPECT_EQ(at("").cursor, 4);
  EXPECT_EQ(at("prj_a").cursor, 2);
}

TEST_F(PullChecks, ThisComputersBatchComingBackLeavesTheOutboxUnlessItSaysItIsNotMine) {
  struct Case {
    std::string mine;  // the change's "mine" member, as JSON text after the comma; empty: none
    std::string outbox, scene, held;
  };
  const std::vector<Case> cases{
      {"", "", "S05|Held", ""},
      {R"(,"mine":true)", "", "S05|Held", ""},
      // Not this computer's batch: the row still waits, so the pulled code is held behind it.
      {R"(,"mine":false)", "scenes|scn_a|bat_x", "S04B|", "code|\"S05\"|5,title|\"Held\"|7"},
  };
  for (const Case& c : cases) {
    s.pulled("DELETE FROM sync_outbox; DELETE FROM sync_held; DELETE FROM sync_state; "
             "UPDATE scenes SET code = 'S04B', title = ''");
    s.put("scenes", "scn_a", "update", R"({"code":"S05"})");
    // Sent, its answer lost: only the echo can take it out of the outbox.
    s.pulled("UPDATE sync_outbox SET batch_id = 'bat_x', sent_at = 't'");
    ASSERT_TRUE(quorvella_test::in_pull(s.d, [](const auto& conn) {
      return apply::hold(conn, "scenes", "scn_a", "title", boost::json::value("Held"), 7);
    }));
    server->script("GET", "/v1/pull",
                   {Knob::json(200, R"({"changes":[{"seq":5,"entity":"scenes","entity_id":"scn_a","op":"update",)"
                                    R"("row":{"code":"S05"},"mutation_id":"bat_x")" +
                                        c.mine + R"(}],"more":false})")});
    EXPECT_EQ(pulled(), "done") << c.mine;
    EXPECT_EQ(s.query("SELECT tbl, row_id, batch_id FROM sync_outbox"), c.outbox) << c.mine;
    EXPECT_EQ(s.query("SELECT code, title FROM scenes"), c.scene) << c.mine;
    EXPECT_EQ(s.query("SELECT col, value, seq FROM sync_held ORDER BY col"), c.held) << c.mine;
    EXPECT_EQ(at("prj_a").cursor, 5) << c.mine;
  }
}

TEST_F(PullChecks, AChildWhoseParentNeverComesWaitsAndThePullReachesTheHead) {
  server->script("GET", "/v1/pull", {Knob::json(200, R"({"changes":[
      {"seq":1,"entity":"canvas_nodes","entity_id":"nod_1","op":"insert","row":{"id":"nod_1","canvas_id":"cnv_never",
       "kind":"group","created_at":"t"}},
      {"seq":2,"entity":"scenes","entity_id":"scn_a","op":"update","row":{"title":"After"}}],"more":false,"head_seq":2})")});
  quorvella_test::LogCapture log;
  EXPECT_EQ(pulled(), "done");
  EXPECT_EQ(at("prj_a").cursor, 2);
  EXPECT_EQ(s.query("SELECT title FROM scenes"), "After");
  EXPECT_EQ(s.query("SELECT count(*) FROM canvas_nodes"), "0");
  EXPECT_EQ(s.query("SELECT seq FROM sync_deferred WHERE project_id = 'prj_a'"), "1");
  bool warned = false;
  for (const auto& line : log.lines())
    warned = warned || line.find("sync: a pulled change couldn't be applied yet; kept to try again seq=1 "
                                 "entity=canvas_nodes") != std::string::npos;
  EXPECT_TRUE(warned);
}

constexpr const char* ann = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* ben = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* dan = "dddddddd-0000-4000-8000-000000000004";

std::string contents(const std::filesystem::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct OwnersPhotos : PullChecks {
  std::string owner(const std::string& user) const {
    return qjson::write(boost::json::object{{"user_id", user}, {"photo_url", server->picture_url(user)}});
  }
  // The account's answer: prj_a up to date, with `owner` as its owner member (empty: none), and
  // one per-person change that moves the account cursor to 3.
  void answer(const std::string& owner_member) {
    server->script("GET", "/v1/pull/user",
                   {Knob::json(200, R"({"projects":[{"id":"prj_a","head_seq":0,"role":"owner")" +
                                        (owner_member.empty() ? "" : R"(,"owner":)" + owner_member) +
                                        R"(}],"changes":[{"seq":3,"entity":"user_settings","entity_id":)"
                                        R"("[\"user-1\",\"k\"]","op":"insert","row":{"user_id":"user-1","key":"k",)"
                                        R"("value":"v"}}],"last_seq":3})")});
  }
  std::filesystem::path photo(const std::string& user) const { return s.dir / "people" / (user + ".img"); }
  std::size_t photos_asked() const { return server->count("GET", "/pictures/"); }
};

TEST_F(OwnersPhotos, ComeWithTheAccountPullOnlyWhenAnEntryNamesAnOwner) {
  // Live shares of other films: ben's readable, one that is no JSON, one without a photo address,
  // and dan's, ended.
  s.pulled("INSERT INTO project_shares (project_id, account_id, owner_json, ended_at) VALUES "
           "('prj_x', 'user-1', '" + owner(ben) + "', NULL), ('prj_y', 'user-1', '{\"user_id\":', NULL), "
           "('prj_z', 'user-1', '{\"user_id\":\"cccccccc-0000-4000-8000-000000000003\"}', NULL), "
           "('prj_w', 'user-1', '" + owner(dan) + "', 't1')");
  for (const char* user : {ann, ben, dan})
    server->script("GET", std::string("/pictures/") + user + ".png",
                   {Knob::text(200, std::string("photo of ") + user, "image/png")});

  // An owner that is no object, then none at all: no photo is asked for.
  for (const std::string& member : {std::string(R"("user-2")"), std::string()}) {
    answer(member);
    EXPECT_EQ(pulled_account(), "done") << member;
    EXPECT_EQ(photos_asked(), 0u) << member;
    EXPECT_FALSE(std::filesystem::exists(s.dir / "people")) << member;
  }

  answer(owner(ann));
  EXPECT_EQ(pulled_account(), "done");
  // The film's owner and every live share's owner land; what can't be read is passed over.
  EXPECT_EQ(contents(photo(ann)), std::string("photo of ") + ann);
  EXPECT_EQ(contents(photo(ben)), std::string("photo of ") + ben);
  EXPECT_FALSE(std::filesystem::exists(photo(dan)));
  EXPECT_EQ(photos_asked(), 2u);
  EXPECT_EQ(s.query("SELECT value FROM user_settings"), "v");
  EXPECT_EQ(at("").cursor, 3);
}

TEST_F(OwnersPhotos, AnAddressThatHangsHoldsThePullSixSecondsAtMost) {
  Knob hangs = Knob::text(200, "late", "image/png");
  hangs.delay = std::chrono::seconds(7);
  server->script("GET", std::string("/pictures/") + ann + ".png", {hangs});
  answer(owner(ann));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pulled_account(), "done");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::milliseconds(6800));
  // The pull went on past the photo: the account's change and cursor are in.
  EXPECT_EQ(s.query("SELECT value FROM user_settings"), "v");
  EXPECT_EQ(at("").cursor, 3);
  EXPECT_FALSE(std::filesystem::exists(photo(ann)));
}

}  // namespace
}  // namespace pull_checks_test
