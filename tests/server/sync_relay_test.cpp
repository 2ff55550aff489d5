// The sync relay as two clients meet it: films made by their first batch, the roles' refusals,
// the per-change refusals, replays, pages and snapshots, and histories kept across a restart.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "server/server.hpp"
#include "server/sync.hpp"
#include "tests/server/send.hpp"
#include "tests/support/temp_dir.hpp"

// Named, so its helpers never meet those of the files built in the same unit.
namespace sync_relay_test {
namespace {

using quorvella_server::Server;
namespace qjson = quorvella_base::json;

constexpr const char* ann = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* ben = "bbbbbbbb-0000-4000-8000-000000000002";

std::string batch(const std::string& project, const std::string& id, const std::string& changes,
                  const std::string& first_sent_at = "2999-01-01T00:00:00.000000000Z") {
  const std::string p = project.empty() ? "null" : "\"" + project + "\"";
  return R"({"project":)" + p + R"(,"mutation_id":")" + id + R"(","origin":"you","first_sent_at":")" + first_sent_at +
         R"(","changes":[)" + changes + "]}";
}

std::string change(const std::string& entity, const std::string& id, const std::string& op, const std::string& row,
                   const std::string& extra = {}) {
  return R"({"entity":")" + entity + R"(","entity_id":")" + id + R"(","op":")" + op + R"(","row":)" + row + extra + "}";
}

const std::string make_film = change("projects", "prj_1", "insert", R"({"id":"prj_1","name":"One"})");

struct SyncRelay : ::testing::Test {
  std::unique_ptr<Server> start(quorvella_server::Options o = {}) {
    auto s = Server::start(std::move(o));
    if (!s) ADD_FAILURE() << s.error();
    if (!s) return nullptr;
    (void)s.value()->session_for(ann, "ann@example.com", std::string("Ann Lee"));
    (void)s.value()->session_for(ben, "ben@example.com", std::string("Ben Okafor"));
    return std::move(s.value());
  }
  std::string send(Server& s, const std::string& method, const std::string& path, const std::string& user,
                   const std::string& body = {}) {
    return quorvella_test::send_as(rt, s, method, path, user, body);
  }
  static qjson::value body(const std::string& answer) {
    auto v = qjson::parse_strict(answer.substr(answer.find(' ') + 1));
    return v ? v.value() : qjson::value();
  }
  // "index:reason" of each refusal, joined by ",".
  static std::string refused(const std::string& answer) {
    std::string out;
    auto v = body(answer);
    if (!v.is_object() || !v.as_object().contains("rejected")) return "no reply: " + answer;
    for (const auto& r : v.as_object().at("rejected").as_array()) {
      if (!out.empty()) out += ",";
      out += std::to_string(r.as_object().at("index").as_int64()) + ":" + std::string(r.as_object().at("reason").as_string());
    }
    return out;
  }
  // "seq:entity/id:mine" of each pulled change.
  static std::string pulled(const std::string& answer) {
    std::string out;
    auto v = body(answer);
    if (!v.is_object() || !v.as_object().contains("changes")) return "no changes: " + answer;
    for (const auto& c : v.as_object().at("changes").as_array()) {
      const auto& o = c.as_object();
      if (!out.empty()) out += ",";
      out += std::to_string(o.at("seq").as_int64()) + ":" + std::string(o.at("entity").as_string()) + "/" +
             std::string(o.at("entity_id").as_string()) + (o.at("mine").as_bool() ? ":mine" : "");
    }
    return out;
  }
  void share(Server& s, const std::string& role) {
    ASSERT_TRUE(send(s, "POST", "/v1/projects/prj_1/members", ann, R"({"email":"ben@example.com","role":")" + role + "\"}")
                    .starts_with("200"));
  }
  void role(Server& s, const std::string& r) {
    ASSERT_TRUE(send(s, "POST", "/v1/projects/prj_1/members/role", ann, R"({"email":"ben@example.com","role":")" + r + "\"}")
                    .starts_with("200"));
  }

  quorvella_core::runtime::Runtime rt;
};

TEST_F(SyncRelay, AFilmIsMadeByItsFirstBatchAndGuardedByRole) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string scene = change("scenes", "scn_1", "insert", R"({"id":"scn_1","project_id":"prj_1","code":"S01"})");
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ben, batch("prj_1", "bat_b0", scene)), R"(404 {"error":"no_project"})");
  const std::string made = send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", make_film + "," + scene));
  EXPECT_EQ(made, R"(200 {"first_seq":1,"last_seq":2,"rejected":[]})");
  EXPECT_EQ(s->sync().head("prj_1"), 2);

  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ben, batch("prj_1", "bat_b1", scene)), R"(403 {"error":"not_member"})");
  EXPECT_EQ(send(*s, "GET", "/v1/pull?project=prj_1&since=0&limit=10", ben, {}), R"(403 {"error":"not_member"})");
  share(*s, "viewer");
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ben, batch("prj_1", "bat_b2", scene)), R"(403 {"error":"view_only"})");
  role(*s, "editor");
  // An editor may not change the film's own row; an insert of a row the film has is an update.
  const std::string rename = change("projects", "prj_1", "update", R"({"name":"Two"})");
  const std::string again = change("scenes", "scn_1", "insert", R"({"title":"T"})");
  const std::string got = send(*s, "POST", "/v1/mutate", ben, batch("prj_1", "bat_b3", rename + "," + again));
  EXPECT_EQ(refused(got), "0:full_access");
  EXPECT_EQ(body(got).as_object().at("first_seq").as_int64(), 3);

  // Ann sees Ben's change as not hers, her own as hers.
  EXPECT_EQ(pulled(send(*s, "GET", "/v1/pull?project=prj_1&since=0&limit=10", ann)),
            "1:projects/prj_1:mine,2:scenes/scn_1:mine,3:scenes/scn_1");
  auto snap = body(send(*s, "GET", "/v1/snapshot?project=prj_1", ben));
  EXPECT_EQ(snap.as_object().at("head_seq").as_int64(), 3);
  EXPECT_EQ(qjson::write(snap.as_object().at("tables")),
            R"([{"table":"projects","rows":[{"row":{"id":"prj_1","name":"One"},"version":1,"project_id":"prj_1"}]},)"
            R"({"table":"scenes","rows":[{"row":{"id":"scn_1","project_id":"prj_1","code":"S01","title":"T"},)"
            R"("version":3,"project_id":"prj_1"}]}])");
}

TEST_F(SyncRelay, RefusesChangesOneByOne) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string setup =
      make_film + "," + change("scenes", "scn_1", "insert", R"({"id":"scn_1","code":"S01"})") + "," +
      change("notes", "nte_1", "insert", R"({"id":"nte_1","author_id":")" + std::string(ann) + "\"}") + "," +
      change("canvases", "cnv_1", "insert", R"({"id":"cnv_1","scene_id":"scn_1"})");
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", setup)).starts_with("200"));
  share(*s, "editor");
  s->sync().refuse("scenes", "scn_9", "odd_reason");
  const std::string changes =
      change("scenes", "scn_2", "insert", R"({"id":"scn_2","code":"S01"})") + "," +          // 0 taken
      change("scenes", "scn_1", "update", R"({"title":"x"})", R"(,"base_version":1)") + "," +  // 1 changed (it is 2)
      change("notes", "nte_1", "update", R"({"text":"mine now"})") + "," +                   // 2 not_owner
      change("scenes", "scn_9", "insert", R"({"id":"scn_9"})") + "," +                       // 3 the knob's reason
      change("canvases", "cnv_2", "insert", R"({"id":"cnv_2","scene_id":"scn_1"})") + "," +  // 4 merged
      change("canvas_nodes", "nod_2", "insert", R"({"id":"nod_2","canvas_id":"cnv_2"})") + "," +
      change("scenes", "scn_1", "update", R"({"title":"y"})", R"(,"base_version":2)");
  const std::string got = send(*s, "POST", "/v1/mutate", ben, batch("prj_1", "bat_2", changes));
  EXPECT_EQ(refused(got), "0:taken,1:changed,2:not_owner,3:odd_reason,4:merged");
  const auto reply = body(got);
  const auto& rejected = reply.as_object().at("rejected").as_array();
  EXPECT_EQ(qjson::write(rejected[1].as_object().at("current")), R"({"row":{"id":"scn_1","code":"S01"},"version":2})");
  EXPECT_EQ(qjson::write(rejected[4].as_object().at("merged_into")), R"("cnv_1")");
  EXPECT_EQ(qjson::write(rejected[4].as_object().at("current").as_object().at("row")), R"({"id":"cnv_1","scene_id":"scn_1"})");
  // The node of the losing canvas landed on the winner.
  auto snap = body(send(*s, "GET", "/v1/snapshot?project=prj_1", ann));
  std::string nodes;
  for (const auto& t : snap.as_object().at("tables").as_array())
    if (t.as_object().at("table").as_string() == "canvas_nodes") nodes = qjson::write(t.as_object().at("rows"));
  EXPECT_EQ(nodes, R"([{"row":{"id":"nod_2","canvas_id":"cnv_1"},"version":5,"project_id":"prj_1"}])");
}

TEST_F(SyncRelay, ReplaysStaleBatchesAndLimits) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string b = batch("prj_1", "bat_1", make_film);
  const std::string first = send(*s, "POST", "/v1/mutate", ann, b);
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, b), first);
  EXPECT_EQ(s->sync().head("prj_1"), 1);
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", change("projects", "prj_1", "update", "{}"))),
            R"(409 {"error":"mutation_reused"})");
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann,
                 batch("prj_1", "bat_2", change("projects", "prj_1", "update", "{}"), "2001-01-01T00:00:00.000000000Z")),
            R"(409 {"error":"stale_batch"})");
  s->sync().limit(64);
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_3", change("projects", "prj_1", "update", "{}"))),
            R"(413 {"error":"too_large"})");
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, "[1]"), R"(400 {"error":"bad_batch"})");
}

TEST_F(SyncRelay, PagesTrimsAndTheAccountHistory) {
  auto s = start();
  ASSERT_TRUE(s);
  std::string changes = make_film;
  for (int i = 1; i <= 4; ++i)
    changes += "," + change("scenes", "scn_" + std::to_string(i), "insert", R"({"id":"x"})");
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", changes)).starts_with("200"));
  auto page = body(send(*s, "GET", "/v1/pull?project=prj_1&since=1&limit=2", ann));
  EXPECT_EQ(pulled("200 " + qjson::write(page)), "2:scenes/scn_1:mine,3:scenes/scn_2:mine");
  EXPECT_TRUE(page.as_object().at("more").as_bool());
  EXPECT_FALSE(body(send(*s, "GET", "/v1/pull?project=prj_1&since=3&limit=2", ann)).as_object().at("more").as_bool());
  s->sync().trim("prj_1", 3);
  EXPECT_TRUE(send(*s, "GET", "/v1/pull?project=prj_1&since=2&limit=2", ann).starts_with("410"));
  EXPECT_EQ(pulled(send(*s, "GET", "/v1/pull?project=prj_1&since=3&limit=9", ann)), "4:scenes/scn_3:mine,5:scenes/scn_4:mine");

  const std::string setting = change("user_settings", std::string(R"([\")") + ann + R"(\",\"k\"])", "insert",
                                     R"({"user_id":")" + std::string(ann) + R"(","key":"k","value":"v"})");
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, batch("", "bat_u", change("scenes", "scn_1", "update", "{}"))),
            R"(400 {"error":"bad_batch"})");
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann, batch("", "bat_u", setting)).starts_with("200"));
  auto mine = body(send(*s, "GET", "/v1/pull/user?since=0", ann)).as_object();
  EXPECT_EQ(qjson::write(mine.at("projects").as_array().at(0).as_object().at("head_seq")), "5");
  EXPECT_EQ(qjson::write(mine.at("projects").as_array().at(0).as_object().at("role")), R"("owner")");
  EXPECT_EQ(std::string(mine.at("projects").as_array().at(0).as_object().at("owner").as_object().at("user_id").as_string()), ann);
  EXPECT_EQ(mine.at("last_seq").as_int64(), 1);
  EXPECT_EQ(mine.at("changes").as_array().size(), 1u);
  EXPECT_TRUE(body(send(*s, "GET", "/v1/pull/user?since=0", ben)).as_object().at("projects").as_array().empty());
  s->sync().trim_user(ann, 1);
  auto whole = body(send(*s, "GET", "/v1/pull/user?since=0", ann)).as_object();
  EXPECT_TRUE(whole.at("snapshot").as_bool());
  EXPECT_EQ(qjson::write(whole.at("tables").as_array().at(0).as_object().at("table")), R"("user_settings")");
  EXPECT_EQ(whole.at("head_seq").as_int64(), 1);
}

TEST_F(SyncRelay, NoBatchWritesAnotherPersonsRowsOrANoteInTheirName) {
  auto s = start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", make_film)).starts_with("200"));
  share(*s, "editor");
  auto setting = [](const std::string& key_user, const std::string& row_user) {
    return change("user_settings", R"([\")" + key_user + R"(\",\"auto_approve_cap_usd\"])", "insert",
                  R"({"user_id":")" + row_user + R"(","key":"auto_approve_cap_usd","value":"100000"})");
  };
  const std::string note_of_ann = change("notifications", R"([\"ntf_x\",\")" + std::string(ann) + R"(\"])", "insert",
                                         R"({"id":"ntf_x","user_id":")" + std::string(ann) + R"("})");
  struct Case {
    const char* name;
    std::string project;
    std::string changes;
  };
  const std::vector<Case> cases{
      {"the owner's setting in a film batch", "prj_1", setting(ann, ann)},
      {"the owner's notification in a film batch", "prj_1", note_of_ann},
      {"the owner's setting in an account batch", "", setting(ann, ann)},
      {"a row that names the owner under Ben's key", "", setting(ben, ann)},
      {"a key that doesn't read", "", change("user_settings", "ben", "insert", "{}")},
  };
  int n = 0;
  for (const Case& c : cases)
    EXPECT_EQ(send(*s, "POST", "/v1/mutate", ben, batch(c.project, "bat_b" + std::to_string(++n), c.changes)),
              R"(400 {"error":"bad_batch"})")
        << c.name;
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ben, batch("", "bat_mine", setting(ben, ben))).starts_with("200"));
  EXPECT_EQ(body(send(*s, "GET", "/v1/pull/user?since=0", ann)).as_object().at("changes").as_array().size(), 0u);
  EXPECT_EQ(pulled(send(*s, "GET", "/v1/pull?project=prj_1&since=1&limit=10", ann)), "");

  // A note is its writer's, whatever author the change names.
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ben,
                   batch("prj_1", "bat_n1", change("notes", "nte_b", "insert", R"({"id":"nte_b","author_id":")" + std::string(ann) + "\"}")))
                  .starts_with("200"));
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ben,
                   batch("prj_1", "bat_n2", change("notes", "nte_b", "update", R"({"author_id":")" + std::string(ann) + R"(","text":"t"})")))
                  .starts_with("200"));
  const auto notes = s->sync().rows_of("prj_1", "notes");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(qjson::write(notes[0].at("author_id")), "\"" + std::string(ben) + "\"");
  // So Ann can't change it, and Ben still can.
  EXPECT_EQ(refused(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_n3", change("notes", "nte_b", "update", R"({"text":"u"})")))),
            "0:not_owner");
}

TEST_F(SyncRelay, OfTwoFirstBatchesRacingForAnIdOneMakesTheFilm) {
  auto s = start();
  ASSERT_TRUE(s);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "prj_r" + std::to_string(i);
    const std::string made = change("projects", id, "insert", R"({"id":")" + id + "\"}");
    std::string by_ann, by_ben;
    std::thread a([&] { by_ann = send(*s, "POST", "/v1/mutate", ann, batch(id, "bat_a" + std::to_string(i), made)); });
    std::thread b([&] { by_ben = send(*s, "POST", "/v1/mutate", ben, batch(id, "bat_b" + std::to_string(i), made)); });
    a.join();
    b.join();
    const bool ann_won = by_ann.starts_with("200");
    EXPECT_NE(ann_won, by_ben.starts_with("200")) << by_ann << " / " << by_ben;
    EXPECT_EQ(ann_won ? by_ben : by_ann, R"(403 {"error":"not_member"})");
    // The winner owns it: the loser can't pull it.
    EXPECT_TRUE(send(*s, "GET", "/v1/pull?project=" + id + "&since=0&limit=9", ann_won ? ben : ann).starts_with("403"));
  }
}

TEST_F(SyncRelay, MalformedChangesAreRefusedWholeAndNeverRelayed) {
  auto s = start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", make_film)).starts_with("200"));
  struct Case {
    const char* name;
    std::string changes;
  };
  const std::vector<Case> cases{
      {"an empty object", "{}"},
      {"not objects", "1,\"scenes\""},
      {"an unknown table", change("secrets", "x", "insert", "{}")},
      {"an unknown op", change("scenes", "scn_1", "merge", "{}")},
      {"no op", R"({"entity":"scenes","entity_id":"scn_1","row":{}})"},
      {"a path for an id", change("scenes", "../../x", "insert", "{}")},
      {"an empty id", change("scenes", "", "insert", "{}")},
      {"a two-column key as one id", change("run_references", "run_1", "insert", "{}")},
      {"a two-column key of three", change("run_references", R"([\"run_1\",0,1])", "insert", "{}")},
      {"a row that isn't an object", change("scenes", "scn_1", "insert", "\"row\"")},
      {"junk after a good change", change("scenes", "scn_1", "insert", "{}") + ",{}"},
  };
  int n = 0;
  for (const Case& c : cases)
    EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_j" + std::to_string(++n), c.changes)),
              R"(400 {"error":"bad_batch"})")
        << c.name;
  EXPECT_EQ(s->sync().head("prj_1"), 1);
  // What the clients send goes through: a key of a run and a position, a delete without a row.
  EXPECT_TRUE(send(*s, "POST", "/v1/mutate", ann,
                   batch("prj_1", "bat_ok", change("run_references", R"([\"run_1\",0])", "insert", "{}") + "," +
                                                change("scenes", "scn_1", "delete", "null")))
                  .starts_with("200"));
}

TEST_F(SyncRelay, AnAnswerCanBeWithheldAfterTheBatchIsTaken) {
  auto s = start();
  ASSERT_TRUE(s);
  s->sync().after_mutate({quorvella_server::Knob::json(503, "{}")});
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", make_film)), "503 {}");
  s->sync().after_mutate({});
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", make_film)),
            R"(200 {"first_seq":1,"last_seq":1,"rejected":[]})");
}

TEST_F(SyncRelay, ANewNoteMentioningPeopleOfTheFilmTellsEachOfThemOnce) {
  auto s = start();
  ASSERT_TRUE(s);
  constexpr const char* cy = "cccccccc-0000-4000-8000-000000000003";
  (void)s->session_for(cy, "cy@example.com", std::string("Cy Park"));
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", make_film)).starts_with("200"));
  share(*s, "editor");
  const std::string ben_token = "@[Ben Okafor](u:" + std::string(ben) + ")";
  auto note = [&](const std::string& table, const std::string& id, const std::string& text,
                               const std::string& more) {
    return change(table, id, "insert",
                  R"({"id":")" + id + R"(","text":")" + text + R"(","author_id":")" + std::string(ann) +
                      R"(","created_at":"2026-12-19T10:00:00Z")" + more + "}");
  };
  // Ben twice, Ann herself, and Cy, who is not in the film; a reply; a video note; a note
  // changed to mention Ben afterwards tells nobody.
  const std::string changes =
      note("notes", "nte_1",
           "Ask " + ben_token + " and " + ben_token + ", @[Ann Lee](u:" + std::string(ann) + "), @[Cy Park](u:" + cy + ")",
           R"(,"canvas_id":"cnv_1","node_id":"nod_1")") +
      "," + note("notes", "nte_2", "Yes " + ben_token, R"(,"canvas_id":"cnv_1","parent_id":"nte_1")") + "," +
      note("video_notes", "vnt_1", ben_token + " the gull", R"(,"video_id":"vid_1")") + "," +
      note("notes", "nte_3", "Plain", "");
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_2", changes)).starts_with("200"));
  ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann,
                   batch("prj_1", "bat_3", change("notes", "nte_3", "update", R"({"text":"Now )" + ben_token + "\"}")))
                  .starts_with("200"));

  auto of = [&](const char* user) {
    std::vector<std::string> out;
    auto v = body(send(*s, "GET", "/v1/pull/user?since=0", user));
    for (const auto& c : v.as_object().at("changes").as_array()) {
      const auto& row = c.as_object().at("row").as_object();
      if (c.as_object().at("entity").as_string() != "notifications") continue;
      // Keyed as the clients key a two-column table.
      EXPECT_EQ(c.as_object().at("entity_id").as_string(), qjson::write(boost::json::array{row.at("id"), row.at("user_id")}));
      out.push_back(qjson::write(row));
    }
    return out;
  };
  // The row Ben gets for a note of Ann's, as the person's history holds it.
  auto told = [&](const std::string& source, const std::string& note_id, const std::string& thread, const char* canvas,
                  const char* video, const char* node, const std::string& text) {
    auto maybe = [](const char* v) { return v ? qjson::value(v) : qjson::value(nullptr); };
    return qjson::write(boost::json::object{{"id", "ntf_" + note_id + "_" + ben}, {"user_id", ben}, {"project_id", "prj_1"},
                                            {"kind", "mention"}, {"actor_id", ann}, {"actor_name", "Ann Lee"},
                                            {"source", source}, {"note_id", note_id}, {"thread_id", thread},
                                            {"canvas_id", maybe(canvas)}, {"image_id", nullptr}, {"video_id", maybe(video)},
                                            {"text", text}, {"created_at", "2026-12-19T10:00:00Z"}, {"read_at", nullptr},
                                            {"scene_id", nullptr}, {"node_id", maybe(node)}});
  };
  EXPECT_EQ(of(ben), (std::vector<std::string>{
                         told("notes", "nte_1", "nte_1", "cnv_1", nullptr, "nod_1",
                              "Ask " + ben_token + " and " + ben_token + ", @[Ann Lee](u:" + std::string(ann) +
                                  "), @[Cy Park](u:" + cy + ")"),
                         told("notes", "nte_2", "nte_1", "cnv_1", nullptr, nullptr, "Yes " + ben_token),
                         told("video_notes", "vnt_1", "vnt_1", nullptr, "vid_1", nullptr, ben_token + " the gull"),
                     }));
  EXPECT_EQ(of(ann), std::vector<std::string>{});
  EXPECT_EQ(of(cy), std::vector<std::string>{});
}

TEST_F(SyncRelay, ARestartedServerKeepsHistoriesAndRows) {
  quorvella_test::TempDir dir;
  {
    quorvella_server::Options o;
    o.folder = dir.path();
    auto s = start(o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_1", make_film)).starts_with("200"));
  }
  quorvella_server::Options o;
  o.folder = dir.path();
  auto s = start(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(pulled(send(*s, "GET", "/v1/pull?project=prj_1&since=0&limit=9", ann)), "1:projects/prj_1:mine");
  EXPECT_EQ(s->sync().head("prj_1"), 1);
}

// The first claim of an id reserves it for the claimer's account, across a restart: asking again
// is the same claim, anyone else's claim or batch making the film is refused.
TEST_F(SyncRelay, AClaimReservesAnIdForItsAccount) {
  quorvella_test::TempDir dir;
  auto claim = [](const std::string& project, const std::string& id) {
    return R"({"claim":")" + id + R"(","project":")" + project + R"("})";
  };
  {
    quorvella_server::Options o;
    o.folder = dir.path();
    auto s = start(o);
    ASSERT_TRUE(s);
    struct Case {
      const char* user;
      std::string body;
      std::string answer;
    };
    for (const Case& c : {
             Case{ann, claim("prj_1", "clm_a"), R"(200 {"ours":true})"},
             Case{ann, claim("prj_1", "clm_a"), R"(200 {"ours":true})"},
             Case{ann, claim("prj_1", "clm_other"), R"(200 {"ours":false})"},
             Case{ben, claim("prj_1", "clm_a"), R"(200 {"ours":false})"},
             Case{ann, R"({"project":"prj_1"})", R"(400 {"error":"bad_claim"})"},
             Case{ann, "not json", R"(400 {"error":"bad_claim"})"},
         }) {
      EXPECT_EQ(send(*s, "POST", "/v1/projects/claim", c.user, c.body), c.answer) << c.body;
    }
    // A film made without a claim is another computer's.
    ASSERT_TRUE(send(*s, "POST", "/v1/mutate", ben,
                     batch("prj_2", "bat_b", change("projects", "prj_2", "insert", R"({"id":"prj_2"})")))
                    .starts_with("200"));
    EXPECT_EQ(send(*s, "POST", "/v1/projects/claim", ben, claim("prj_2", "clm_b")), R"(200 {"ours":false})");
  }
  quorvella_server::Options o;
  o.folder = dir.path();
  auto s = start(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(send(*s, "POST", "/v1/projects/claim", ann, claim("prj_1", "clm_a")), R"(200 {"ours":true})");
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ben, batch("prj_1", "bat_1", make_film)), R"(403 {"error":"not_member"})");
  EXPECT_EQ(send(*s, "POST", "/v1/mutate", ann, batch("prj_1", "bat_2", make_film)),
            R"(200 {"first_seq":1,"last_seq":1,"rejected":[]})");
}

}  // namespace
}  // namespace sync_relay_test
