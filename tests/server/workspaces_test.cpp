// The local server's workspace routes as a client sees them: the drafts workspace of each user,
// making a team, who may change its people, the refusals, and workspaces kept across a restart.

#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "server/server.hpp"
#include "tests/server/send.hpp"
#include "tests/support/await.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using quorvella_server::Server;
using namespace std::chrono_literals;

// `start` signs in Ann and Ben but not Cy, so Cy can play the person who is invited before a first
// sign-in.
constexpr const char* ann_id = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* ben_id = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* cy_id = "cccccccc-0000-4000-8000-000000000003";

// The tests call `start` themselves instead of relying on a SetUp, because one of them runs two
// servers in turn on the same options.
struct WorkspaceRoutes : ::testing::Test {
  std::unique_ptr<Server> start(quorvella_server::Options o = {}) {
    auto s = Server::start(std::move(o));
    // ASSERT macros need a function that returns void, so a failed start is recorded here and
    // handed back as null; callers check the pointer before they use it.
    if (!s) ADD_FAILURE() << s.error();
    if (!s) return nullptr;
    (void)s.value()->session_for(ann_id, "ann@example.com", std::string("Ann Lee"));
    (void)s.value()->session_for(ben_id, "ben@example.com", std::string("Ben Okafor"));
    return std::move(s.value());
  }
  // "{status} {body}".
  std::string send(Server& s, const std::string& method, const std::string& path, const std::string& user,
                   const std::string& body = {}) {
    return quorvella_test::send_as(rt, s, method, path, user, body);
  }
  // A team made by `user`: its id.
  std::string team(Server& s, const std::string& user, const std::string& name = "Team") {
    // The name goes into the JSON unescaped, so it must hold no quote or backslash.
    const std::string got = send(s, "POST", "/v1/workspaces", user, R"({"name":")" + name + R"("})");
    // The answer reads like `200 {...}`, so the JSON starts after the first space, at position 4.
    auto v = quorvella_base::json::parse_strict(got.substr(got.find(' ') + 1));
    // The status is checked as well as the JSON, because a refusal also carries an object, such as
    // `{"error":"not_allowed"}`, which has no id to read.
    if (!got.starts_with("200 ") || !v || !v.value().is_object()) {
      ADD_FAILURE() << got;
      return {};
    }
    return std::string(v.value().as_object().at("id").as_string());
  }
  // "{name}:{kind}:{role}:{count}" of each of the user's workspaces, joined by ",".
  static std::string of(Server& s, const std::string& user) {
    // The list comes from a direct call on the server, since GET on the workspaces route answers
    // 405.
    auto v = quorvella_base::json::parse_strict(s.workspaces_of(user));
    std::string out;
    for (const auto& w : v.value().as_array()) {
      const auto& o = w.as_object();
      if (!out.empty()) out += ",";
      out += std::string(o.at("name").as_string()) + ":" + std::string(o.at("kind").as_string()) + ":" +
             std::string(o.at("role").as_string()) + ":" + std::to_string(o.at("count").as_int64());
    }
    return out;
  }
  // The suffix comes first and the id second: `members("/role", id)` gives
  // `/v1/workspaces/{id}/members/role`.
  static std::string members(const std::string& s, const std::string& id) {
    return "/v1/workspaces/" + id + "/members" + s;
  }

  // Servers are locals of the test bodies, so they are destroyed before this member of the
  // fixture.
  quorvella_core::runtime::Runtime rt{2};
};

TEST_F(WorkspaceRoutes, EachUserHasDraftsAndATeamTakesItsPeople) {
  auto s = start();
  ASSERT_TRUE(s);
  EXPECT_EQ(of(*s, ann_id), "Drafts:drafts:admin:1");
  EXPECT_EQ(send(*s, "GET", "/v1/workspaces", ann_id), R"(405 {"error":"method_not_allowed"})");
  EXPECT_EQ(send(*s, "POST", "/v1/workspaces", ann_id, R"({"name":"  "})"), R"(400 {"error":"bad_name"})");
  EXPECT_EQ(send(*s, "POST", "/v1/workspaces", ann_id, R"({"title":"Team"})"), R"(400 {"error":"bad_name"})");
  // The switch must be on again before `team`, which records a failure for any status but 200.
  s->allow_workspaces(false);
  EXPECT_EQ(send(*s, "POST", "/v1/workspaces", ann_id, R"({"name":"Team"})"), R"(403 {"error":"not_allowed"})");
  s->allow_workspaces(true);
  // The spaces round the name are dropped: the list below shows `Night`.
  const std::string id = team(*s, ann_id, " Night ");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(of(*s, ann_id), "Drafts:drafts:admin:1,Night:team:admin:1");

  // An empty `body` sends the step as a GET, any other as a POST.
  struct Step {
    const char* user;
    std::string path;
    const char* body;
    const char* answer;  // the start of it
  };
  const std::vector<Step> steps{
      {ben_id, members("", id), "", R"(404 {"error":"not_found"})"},
      {ann_id, members("", "ws_nowhere"), "", R"(404 {"error":"not_found"})"},
      {ann_id, members("", id), R"({"email":"ben@example.com","role":"boss"})", R"(400 {"error":"bad_role"})"},
      {ann_id, members("", id), R"({"email":"ben_id","role":"viewer"})", R"(400 {"error":"bad_email"})"},
      {ann_id, members("", id), R"({"email":" BEN@example.com ","role":"viewer"})", "200 "},
      {ann_id, members("", id), R"({"email":"ben@example.com","role":"editor"})",
       R"(409 {"error":"already_member","you":false,"role":"viewer","name":"Ben Okafor"})"},
      {ann_id, members("", id), R"({"email":"ann@example.com","role":"editor"})",
       R"(409 {"error":"already_member","you":true,"role":"admin","name":"Ann Lee"})"},
      {ben_id, members("", id), R"({"email":"cy@example.com","role":"viewer"})", R"(403 {"error":"not_allowed"})"},
      {ben_id, members("/role", id), R"({"email":"ben@example.com","role":"admin"})", R"(403 {"error":"not_allowed"})"},
      {ann_id, members("", id), R"({"email":"cy@example.com","role":"viewer"})", "200 "},
      {ann_id, members("", id), R"({"email":"Cy@example.com","role":"editor"})", R"(409 {"error":"already_invited"})"},
      {ann_id, members("/role", id), R"({"email":"ann@example.com","role":"editor"})",
       R"(409 {"error":"last_full_access"})"},
      {ann_id, members("/remove", id), R"({"email":"ann@example.com"})", R"(409 {"error":"last_full_access"})"},
      {ann_id, members("/remove", id), R"({"email":"dee@example.com"})", R"(409 {"error":"no_member"})"},
      {ann_id, members("/role", id), R"({"email":"ben@example.com","role":"admin"})", "200 "},
      {ann_id, members("/role", id), R"({"email":"ann@example.com","role":"viewer"})", "200 "},
      {ben_id, members("", id), "", R"(200 {"workspace":{"name":"Night"},"you":{"role":"admin"},"members":[)"},
      {ann_id, members("/remove", id), R"({"email":"ann@example.com"})", "200 "},
      {ann_id, members("", id), "", R"(404 {"error":"not_found"})"},
  };
  // A failed step doesn't stop the loop, so the message names the path and body to tell the steps
  // apart.
  for (const Step& step : steps) {
    const std::string got = send(*s, *step.body ? "POST" : "GET", step.path, step.user, step.body);
    EXPECT_TRUE(got.starts_with(step.answer)) << step.path << " " << step.body << ": " << got;
  }
  // Ann has left and Cy's open invitation isn't counted, so the count is 1.
  EXPECT_EQ(of(*s, ben_id), "Drafts:drafts:admin:1,Night:team:admin:1");
  // The invitation waits for Cy's first sign-in.
  EXPECT_EQ(of(*s, cy_id), "Drafts:drafts:admin:1");
  (void)s->session_for(cy_id, "cy@example.com", std::string("Cy"));
  // Cy joins as viewer, the role first offered; the refused second invitation as editor changed
  // nothing. The count is now Ben and Cy.
  EXPECT_EQ(of(*s, cy_id), "Night:team:viewer:2,Drafts:drafts:admin:1");  // in the order they were made
  // Nobody changes the people of a drafts workspace, not even its owner.
  const std::string drafts = quorvella_base::json::parse_strict(s->workspaces_of(ann_id))
                                 .value().as_array()[0].as_object().at("id").as_string().c_str();
  // Ann is admin here, so the refusal comes from the kind of workspace and not from her role.
  EXPECT_EQ(send(*s, "POST", members("", drafts), ann_id, R"({"email":"ben@example.com","role":"viewer"})"),
            R"(403 {"error":"drafts"})");
  EXPECT_TRUE(send(*s, "GET", members("", drafts), ann_id).starts_with("200 "));
}

TEST_F(WorkspaceRoutes, WorkspacesOutliveARestart) {
  quorvella_test::TempDir dir;
  quorvella_server::Options o;
  o.folder = dir.path();
  std::string id;
  std::string drafts;
  {
    // The inner scope destroys this server before the next one starts on the same folder.
    auto s = start(o);
    ASSERT_TRUE(s);
    id = team(*s, ann_id);
    ASSERT_TRUE(send(*s, "POST", members("", id), ann_id, R"({"email":"ben@example.com","role":"editor"})").starts_with("200"));
    drafts = s->workspaces_of(ben_id);
  }
  auto s = start(o);
  ASSERT_TRUE(s);
  // The whole JSON text is compared, ids included, although `start` has signed Ben in a second
  // time.
  EXPECT_EQ(s->workspaces_of(ben_id), drafts);  // the same drafts, not a second one
  EXPECT_EQ(of(*s, ben_id), "Drafts:drafts:admin:1,Team:team:editor:2");
}

}  // namespace
