// The local server's members and people routes as a client sees them: who may ask, the search
// over its users, and members kept in the server's file across a restart.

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

// The two accounts start() signs in. Ben's address is registered with capitals and later asked for
// in other spellings, so the tests show both how an address is matched and which spelling an
// answer carries.
constexpr const char* ann = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* ben = "bbbbbbbb-0000-4000-8000-000000000002";

// Each test gets its own fixture and starts its own server. send() gives an answer as "{status}
// {body}", which a test either compares whole, when the exact refusal matters, or passes to who()
// to shorten a list of people.
struct MemberRoutes : ::testing::Test {
  std::unique_ptr<Server> start(quorvella_server::Options o = {}) {
    // A failed start is recorded but does not end the test, so the caller has to check the pointer
    // before using it.
    auto s = Server::start(std::move(o));
    if (!s) ADD_FAILURE() << s.error();
    // ADD_FAILURE doesn't leave the function, so this return keeps the calls on s.value() below
    // from running on a failed result.
    if (!s) return nullptr;
    (void)s.value()->session_for(ann, "ann@example.com", std::string("Ann Lee"));
    (void)s.value()->session_for(ben, "Ben@Example.com", std::string("Ben Okafor"));
    return std::move(s.value());
  }
  // "{status} {body}".
  std::string send(Server& s, const std::string& method, const std::string& path, const std::string& user,
                   const std::string& body = {}) {
    return quorvella_test::send_as(rt, s, method, path, user, body);
  }
  // The e-mail and role of each member, "{email}:{role}" joined by ",".
  static std::string who(const std::string& answer) {
    // The body starts after the first space: "200 {…}" leaves "{…}". A "no answer: …" text leaves
    // words that aren't JSON, which ends as "unreadable" instead of an exception.
    auto v = quorvella_base::json::parse_strict(answer.substr(answer.find(' ') + 1));
    if (!v || !v.value().is_object()) return "unreadable";
    // One helper reads both shapes of answer: "members" is looked for first, then "people".
    const auto* list = v.value().as_object().if_contains("members");
    if (!list) list = v.value().as_object().if_contains("people");
    if (!list || !list->is_array()) return "no list";
    std::string out;
    for (const auto& m : list->as_array()) {
      if (!out.empty()) out += ",";
      const auto& o = m.as_object();
      // A value that isn't a string, such as the role in a people search, is shown as "-". A
      // missing key is different: at() throws, and the test fails.
      out += std::string(o.at("email").is_string() ? o.at("email").as_string() : "-");
      out += ":" + std::string(o.at("role").is_string() ? o.at("role").as_string() : "-");
      // The star marks the person who asked, so the same list reads differently for each caller.
      if (o.at("you").as_bool()) out += "*";
    }
    return out;
  }

  quorvella_core::runtime::Runtime rt{2};
};

TEST_F(MemberRoutes, OnlyTheFilmsPeopleAskAndTheSearchFindsUsers) {
  auto s = start();
  ASSERT_TRUE(s);
  s->add_film("prj_1", ann);
  // Nobody added prj_2, so even Ann gets 404, while Ben gets 403 for a film that exists but isn't
  // his.
  EXPECT_EQ(send(*s, "GET", "/v1/projects/prj_2/members", ann), R"(404 {"error":"not_found"})");
  EXPECT_EQ(send(*s, "GET", "/v1/projects/prj_1/members", ben), R"(403 {"error":"not_member"})");
  EXPECT_EQ(send(*s, "GET", "/v1/projects/prj_1/people", ben), R"(403 {"error":"not_member"})");
  EXPECT_EQ(who(send(*s, "POST", "/v1/projects/prj_1/members", ann, R"({"email":" BEN@example.com ","role":"editor"})")),
            "ann@example.com:owner*,Ben@Example.com:editor");
  EXPECT_EQ(who(send(*s, "GET", "/v1/projects/prj_1/people", ben)), "ann@example.com:owner,Ben@Example.com:editor*");
  // Ben is an editor by now, so this refusal is about his role, unlike the not_member ones above.
  EXPECT_EQ(send(*s, "POST", "/v1/projects/prj_1/members/role", ben, R"({"email":"ann@example.com","role":"viewer"})"),
            R"(403 {"error":"not_allowed"})");
  // "okaf" appears in Ben's name, not in his address, and in lower case, so the search covers
  // names and ignores case.
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=okaf", ann)), "Ben@Example.com:-");
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=ann%20lee", ann)), "ann@example.com:-*");
  // An empty list gives "", which who() keeps apart from "no list", so this also shows that the
  // answer had a list in it.
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=nobody", ann)), "");
  // A member who leaves removes themselves, whatever their role.
  EXPECT_EQ(who(send(*s, "POST", "/v1/projects/prj_1/members/remove", ben, R"({"email":"ben@example.com"})")),
            "ann@example.com:owner");
}

TEST_F(MemberRoutes, TheSearchListsOnlyPeopleTheAskerSharesSomethingWithOrTheirWholeAddress) {
  auto s = start();
  ASSERT_TRUE(s);
  // Cy is registered on this server but at first shares neither a film nor a workspace with
  // anyone.
  constexpr const char* cy = "cccccccc-0000-4000-8000-000000000003";
  (void)s->session_for(cy, "cy@example.com", std::string("Cy Park"));
  s->add_film("prj_1", ann);
  ASSERT_TRUE(send(*s, "POST", "/v1/projects/prj_1/members", ann, R"({"email":"ben@example.com","role":"viewer"})")
                  .starts_with("200"));
  // An empty query matches everyone, which leaves only the sharing rule to decide: Ann sees
  // herself and Ben, and Cy sees only herself.
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=", ann)), "ann@example.com:-*,Ben@Example.com:-");
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=", cy)), "cy@example.com:-*");
  // All three addresses contain "example", so without the sharing rule Cy would get three people
  // here.
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=example", cy)), "cy@example.com:-*");
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=cy", ann)), "");
  // "cy" alone found nothing for Ann, but the whole address finds Cy, with %40 decoded to "@" and
  // the case ignored.
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=CY%40example.com", ann)), "cy@example.com:-");
  // A workspace shared is enough.
  auto made = quorvella_base::json::parse_strict(send(*s, "POST", "/v1/workspaces", cy, R"({"name":"Team"})").substr(4));
  ASSERT_TRUE(made && made.value().is_object());
  // The server picks the workspace's id, so it is read from the answer to build the next path.
  const std::string space(made.value().as_object().at("id").as_string());
  ASSERT_TRUE(send(*s, "POST", "/v1/workspaces/" + space + "/members", cy, R"({"email":"ann@example.com","role":"editor"})")
                  .starts_with("200"));
  // Ann now finds Cy by part of her name, though they still share no film.
  EXPECT_EQ(who(send(*s, "GET", "/v1/people?q=park", ann)), "cy@example.com:-");
}

TEST_F(MemberRoutes, AMembersAnswerSaysTheCallersRoleAndEachMembersState) {
  auto s = start();
  ASSERT_TRUE(s);
  // Ann and Ben are both in the workspace, so its count is 2, and inviting Cy to the film below
  // must not raise it.
  s->add_film("prj_1", ann, quorvella_server::Workspace{"Studio", {ann, ben}});
  ASSERT_EQ(send(*s, "POST", "/v1/projects/prj_1/members", ann, R"({"email":"ben@example.com","role":"viewer"})").substr(0, 3),
            "200");
  // Cy has no account on this server, so the address is accepted but listed as "invited" instead
  // of "member".
  ASSERT_EQ(send(*s, "POST", "/v1/projects/prj_1/members", ann, R"({"email":"cy@example.com","role":"editor"})").substr(0, 3),
            "200");
  // "{your role} | {email}:{state},… | {workspace name}:{count}", as each of them asks.
  auto seen = [&](const char* user) {
    const std::string answer = send(*s, "GET", "/v1/projects/prj_1/members", user);
    auto v = quorvella_base::json::parse_strict(answer.substr(answer.find(' ') + 1));
    if (!v || !v.value().is_object()) return "unreadable: " + answer;
    const auto& o = v.value().as_object();
    std::string out = std::string(o.at("you").at("role").as_string()) + " |";
    for (const auto& m : o.at("members").as_array())
      out += " " + std::string(m.at("email").as_string()) + ":" + std::string(m.at("state").as_string());
    const auto& ws = o.at("workspace");
    return out + " | " + std::string(ws.at("name").as_string()) + ":" + std::to_string(ws.at("count").as_int64());
  };
  // Both callers get the same members and workspace; only the role in front follows who asks.
  EXPECT_EQ(seen(ann), "owner | ann@example.com:member Ben@Example.com:member cy@example.com:invited | Studio:2");
  EXPECT_EQ(seen(ben), "viewer | ann@example.com:member Ben@Example.com:member cy@example.com:invited | Studio:2");
}

// A program learns of its films from its account's pull, asked for once its account has moved on
// beyond what it took: every change of a person's films moves their account, and theirs alone.
TEST_F(MemberRoutes, AChangeOfAPersonsFilmsMovesTheirAccountOnAndNobodyElses) {
  auto s = start();
  ASSERT_TRUE(s);
  s->add_film("prj_1", ann);
  // "{last_seq} | {film}:{role} …" as the person's account pull answers it.
  auto account = [&](const char* user) {
    const std::string answer = send(*s, "GET", "/v1/pull/user?since=0", user);
    auto v = quorvella_base::json::parse_strict(answer.substr(answer.find(' ') + 1));
    if (!v || !v.value().is_object()) return "unreadable: " + answer;
    const auto& o = v.value().as_object();
    std::string out = std::to_string(o.at("last_seq").as_int64()) + " |";
    for (const auto& f : o.at("projects").as_array())
      out += " " + std::string(f.at("id").as_string()) + ":" + std::string(f.at("role").as_string());
    return out;
  };
  // Ann's answer is kept whole, sequence number included, and compared at the end. Adding,
  // changing and removing Ben, then inviting Cy, must leave it identical.
  const std::string owners = account(ann);
  EXPECT_EQ(account(ben), "0 |");
  auto ok = [&](const char* path, const char* body) { return send(*s, "POST", path, ann, body).substr(0, 3) == "200"; };
  ASSERT_TRUE(ok("/v1/projects/prj_1/members", R"({"email":"ben@example.com","role":"editor"})"));
  // Each change to Ben's membership moves his number by one: 1 when added, 2 with the new role, 3
  // when removed. The removal has to count too, or a program that had taken 2 would not learn that
  // the film is gone.
  EXPECT_EQ(account(ben), "1 | prj_1:editor");
  ASSERT_TRUE(ok("/v1/projects/prj_1/members/role", R"({"email":"ben@example.com","role":"viewer"})"));
  EXPECT_EQ(account(ben), "2 | prj_1:viewer");
  ASSERT_TRUE(ok("/v1/projects/prj_1/members/remove", R"({"email":"ben@example.com"})"));
  EXPECT_EQ(account(ben), "3 |");
  // An invitation changes nobody's films yet.
  ASSERT_TRUE(ok("/v1/projects/prj_1/members", R"({"email":"cy@example.com","role":"editor"})"));
  EXPECT_EQ(account(ann), owners);
}

TEST_F(MemberRoutes, MembersOutliveARestart) {
  quorvella_test::TempDir dir;
  quorvella_server::Options o;
  o.folder = dir.path();
  {
    // This server must be gone before the next start on the same folder, because a folder takes
    // one server at a time; the block's end destroys it.
    auto s = start(o);
    ASSERT_TRUE(s);
    s->add_film("prj_1", ann, quorvella_server::Workspace{"Studio", {ben}});
    ASSERT_EQ(send(*s, "POST", "/v1/projects/prj_1/members", ann, R"({"email":"ben@example.com","role":"viewer"})")
                  .substr(0, 3),
              "200");
    ASSERT_EQ(send(*s, "POST", "/v1/projects/prj_1/members", ann, R"({"email":"cy@example.com","role":"editor"})")
                  .substr(0, 3),
              "200");
  }
  auto s = start(o);
  ASSERT_TRUE(s);
  const std::string listed = send(*s, "GET", "/v1/projects/prj_1/members", ann);
  // Cy never had an account, so her invitation is in the list only because the file kept it.
  EXPECT_EQ(who(listed), "ann@example.com:owner*,Ben@Example.com:viewer,cy@example.com:editor");
  // who() reads only the people, so the workspace is looked for in the raw text. The match depends
  // on the order of the keys, with Ben as the first face.
  EXPECT_NE(listed.find(R"("workspace":{"name":"Studio","faces":[{"user_id":")" + std::string(ben)), std::string::npos)
      << listed;
}

}  // namespace
