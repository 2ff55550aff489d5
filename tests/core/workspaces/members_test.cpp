// The people of a workspace through the local server: the refusal sentences, the drafts
// workspace, "That's you.", the list with its memory, and two people on one server.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/api/workspaces.hpp"
#include "core/sync/live/socket.hpp"
#include "core/workspaces/members.hpp"
#include "core/workspaces/workspaces.hpp"
#include "tests/core/workspaces/team_fixture.hpp"

namespace {

namespace workspaces = quorvella_core::workspaces;
namespace live = quorvella_core::sync::live;
namespace json = boost::json;
using quorvella_server::Knob;
using quorvella_test::ann;
using quorvella_test::ben;

class Team : public quorvella_test::TeamTest {
 protected:
  json::value person(const std::string& email, const char* role = "viewer") {
    return json::object{{"email", email}, {"role", role}};
  }
  // A team workspace Ann made on the server.
  std::string team(const std::string& name = "Team") {
    // The id is read from "current", since a creation makes the new workspace the current one. A
    // failure is reported with its sentence and gives an empty id, and the calling test runs on.
    auto made = run(workspaces::create(core(), name));
    if (!made) ADD_FAILURE() << said(made);
    return made ? std::string(made.value().at("current").as_string()) : std::string();
  }
  // What the pull would bring of Ann's workspaces, noted here.
  void pulled() {
    // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on with its next
    // line.
    ASSERT_TRUE(workspaces::noted(db(), ann, server_list(ann).as_array(), true));
  }
};

TEST_F(Team, EveryRefusalIsOneSentence) {
  // One server answer, the address that was typed (empty where the sentence doesn't use it), and
  // the sentence a person should read.
  struct Case {
    const char* answer;
    const char* address;
    const char* sentence;
  };
  // The already_member rows show how that sentence is built. "Ben  Okafor" is cut to "Ben", and a
  // missing or blank name gives way to the address. The roles admin and editor read as "Full
  // access" and "Can edit", the unknown "boss" falls back to "Can view", and no role at all drops
  // the ending.
  const std::vector<Case> cases{
      {R"({"error":"drafts"})", "", "Drafts are yours alone"},
      {R"({"error":"bad_name"})", "", "Give the workspace a name"},
      {R"({"error":"no_member"})", "", "They're not in this workspace"},
      {R"({"error":"not_found"})", "", "You're no longer in this workspace"},
      {R"({"error":"not_allowed"})", "", "Only people with full access can add people"},
      {R"({"error":"already_member","you":true,"name":"Ann Lee"})", "ann@x.io", "That's you."},
      {R"({"error":"already_member","name":"Ben  Okafor","role":"admin"})", "ben@x.io",
       "Ben is already in this workspace, with Full access."},
      {R"({"error":"already_member","role":"editor"})", "ben@x.io", "ben@x.io is already in this workspace, with Can edit."},
      {R"({"error":"already_member","name":" ","role":"boss"})", "ben@x.io",
       "ben@x.io is already in this workspace, with Can view."},
      {R"({"error":"already_member","name":"Ben Okafor"})", "ben@x.io", "Ben is already in this workspace."},
      {R"({"error":"already_invited"})", "cy@x.io", "cy@x.io is already invited."},
      {R"({"error":"last_full_access"})", "", "Someone else needs full access first."},
      {R"({"error":"bad_email"})", "", "That isn't an email address"},
      {R"({"error":"bad_role"})", "", "That access isn't available"},
      {R"({"you":true})", "", "Couldn't change it. Try again."},
      {R"([1])", "", "Couldn't change it. Try again."},
  };
  for (const Case& c : cases) EXPECT_EQ(workspaces::said(json::parse(c.answer), c.address), c.sentence) << c.answer;
  // The address the page sent is trimmed and lower-cased before it fills a sentence.
  const std::string id = team();
  // The first invitation must succeed, so that the second, differing only in case and spaces,
  // meets an address the server already holds.
  ASSERT_TRUE(run(workspaces::change(core(), id, "", person("cy@example.com"))));
  EXPECT_EQ(said(run(workspaces::change(core(), id, "", person("  Cy@Example.COM ")))), "cy@example.com is already invited.");
}

TEST_F(Team, TheDraftsWorkspaceTakesNobodyElse) {
  pulled();
  const std::string drafts = server_drafts(ann);
  ASSERT_FALSE(drafts.empty());
  // The refusal without a request depends on this setting, which noting the server's list has
  // written.
  ASSERT_EQ(q(fmt::format("SELECT value FROM settings WHERE key = 'workspace_drafts:{}'", ann)), drafts);
  // The count takes in the paths below this one too, so a request to a workspace's members would
  // show up in it.
  const std::size_t before = sent("POST", "/v1/workspaces");
  // Inviting, removing and changing a role are all refused here, with no request sent.
  for (const char* suffix : {"", "/remove", "/role"})
    EXPECT_EQ(said(run(workspaces::change(core(), drafts, suffix, person("ben@example.com")))), "Drafts are yours alone");
  EXPECT_EQ(sent("POST", "/v1/workspaces"), before);
  // The server refuses it too, for a copy that doesn't know the drafts yet.
  sql(fmt::format("DELETE FROM settings WHERE key = 'workspace_drafts:{}'", ann));
  // With the setting gone the request does go out, and the server's own refusal gives the same
  // sentence. The count rises by exactly one.
  EXPECT_EQ(said(run(workspaces::change(core(), drafts, "", person("ben@example.com")))), "Drafts are yours alone");
  EXPECT_EQ(sent("POST", "/v1/workspaces"), before + 1);
  EXPECT_EQ(changed(), 0);
}

TEST_F(Team, InvitingOneselfIsThatsYouBeforeAndAfterTheList) {
  const std::string id = team();
  (void)changed();
  // The count is by prefix, so requests to this path with "/role" after it are counted as well.
  const std::string path = workspaces::path(id, "");
  // No list yet: the server says so.
  EXPECT_EQ(said(run(workspaces::change(core(), id, "", person("ANN@example.com")))), "That's you.");
  EXPECT_EQ(sent("POST", path), 1u);
  // After a list: refused here.
  ASSERT_TRUE(run(workspaces::members(core(), id)));
  // The list just read tells which address is the person's own, so the count stays at 1. The match
  // ignores case and the spaces around the address.
  EXPECT_EQ(said(run(workspaces::change(core(), id, "", person(" Ann@Example.com ")))), "That's you.");
  EXPECT_EQ(sent("POST", path), 1u);
  // Removing or changing oneself still asks.
  EXPECT_EQ(said(run(workspaces::change(core(), id, "/role", person("ann@example.com", "viewer")))),
            "Someone else needs full access first.");
  // The role change went to the server although it names the person themself; only an invitation
  // is answered from the list.
  EXPECT_EQ(sent("POST", path), 2u);
  EXPECT_EQ(changed(), 0);
  // None of the refusals above counts as a change: no event is heard and the engine isn't poked
  // again.
  EXPECT_EQ(pokes->load(), 1);  // the creation's only
}

TEST_F(Team, TheListIsRememberedForOfflineInThisRunOnly) {
  const std::string id = team();
  auto listed = run(workspaces::members(core(), id));
  ASSERT_TRUE(listed) << said(listed);
  const auto& members = listed.value().at("members").as_array();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].at("email"), "ann@example.com");
  EXPECT_EQ(members[0].at("role"), "admin");
  // Our own photo address, never the server's.
  EXPECT_TRUE(members[0].at("photo_url").is_null() || members[0].at("photo_url").as_string().starts_with("quorvella://"))
      << json::serialize(members[0]);
  // Offline, the remembered list comes back exactly as the online call gave it.
  EXPECT_EQ(said(run(workspaces::members(core(false), id))), json::serialize(listed.value()));
  // A server that answers 503 is treated like being offline: the remembered list is shown instead
  // of an error.
  server->script("GET", workspaces::path(id, ""), {Knob::json(503, "{}")});
  EXPECT_EQ(said(run(workspaces::members(core(), id))), json::serialize(listed.value()));
  // Another workspace, or the next run of the program: nothing to show.
  EXPECT_EQ(said(run(workspaces::members(core(false), "ws_other"))), "Offline");
  *workspaces::LAST.locked() = std::nullopt;
  // Emptying LAST stands in for a new run. The same two ways of being offline now have nothing to
  // fall back on.
  EXPECT_EQ(said(run(workspaces::members(core(false), id))), "Offline");
  EXPECT_EQ(said(run(workspaces::members(core(), id))), "Offline");
  server->script("GET", workspaces::path(id, ""), {});
  // A refusal from a server that can be reached is told as such and isn't taken for being offline.
  EXPECT_EQ(said(run(workspaces::members(core(), "ws_nobody"))), "You're no longer in this workspace");
  EXPECT_EQ(said(run(workspaces::change(core(false), id, "", person("ben@example.com")))),
            "Offline. Change it when you're back online.");
}

TEST_F(Team, AnIdKeepsOnlyTheCharactersOfAPath) {
  // Slashes, dots and spaces are dropped from the id, so "ws_1/../x y" becomes "ws_1xy" and can't
  // lead to another path. The suffix keeps its slash.
  EXPECT_EQ(workspaces::path("ws_1/../x y", "/role"), "/v1/workspaces/ws_1xy/members/role");
  // Capitals and the hyphen stay, as the underscore does above.
  EXPECT_EQ(workspaces::path("ws-A z", ""), "/v1/workspaces/ws-Az/members");
}

TEST_F(Team, AnAnswerThatIsNoObjectReachesThePageAndIsRemembered) {
  // The script is set for "wsodd" because the slash in "ws/odd" is dropped when the path is built.
  server->script("GET", "/v1/workspaces/wsodd/members", {Knob::json(200, R"([{"email":"x"}])")});
  EXPECT_EQ(said(run(workspaces::members(core(), "ws/odd"))), R"([{"email":"x"}])");
  EXPECT_EQ(said(run(workspaces::members(core(false), "ws/odd"))), R"([{"email":"x"}])");
  // Not a members list: inviting oneself is left to the server.
  server->script("POST", "/v1/workspaces/ws_odd/members", {Knob::json(200, "7")});
  // The remembered answer is an array, so there are no members to look through for one's own
  // address. The request goes out, and its plain 7 comes back unchanged.
  EXPECT_EQ(said(run(workspaces::change(core(), "ws_odd", "", person("ann@example.com")))), "7");
  // A successful answer counts as a change whatever its body is.
  EXPECT_EQ(changed(), 1);
}

TEST_F(Team, AnInvitationReachesTheOtherPerson) {
  live::Settings settings{"0.4.5", server->ca_file().string()};
  quorvella_core::sync::net::Headers bens{{"authorization", "Bearer " + server->token_for(ben)}};
  // Ben's socket has to be open before Ann invites him, so that the ring can reach him.
  auto bell = run(live::connect(*live::ws_url(server->base()), bens, settings));
  ASSERT_TRUE(bell) << bell.error().debug();
  // The greeting is read off first; the next message read from this socket is then the ring.
  EXPECT_EQ(run(bell.value()->read()).data, R"({"t":"hello"})");

  auto made = run(quorvella_core::api::create_workspace(facade, "  Night shoot "));
  ASSERT_TRUE(made) << made.error().text;
  const std::string id(made.value().at("current").as_string());
  // The address is sent in mixed case, and the answer is the new list with both people in it.
  auto invited = run(workspaces::change(core(), id, "", person("Ben@Example.com", "editor")));
  ASSERT_TRUE(invited) << said(invited);
  EXPECT_EQ(invited.value().at("members").as_array().size(), 2u);
  // One event for the creation and one for the invitation, both unread until now.
  EXPECT_EQ(changed(), 2);

  // What the account pull will send Ben.
  bool found = false;
  const json::value bens_list = server_list(ben);
  for (const json::value& w : bens_list.as_array()) {
    // Ben's list can hold other workspaces, such as his drafts, so the loop looks for Ann's by id
    // and "found" shows that it was there.
    if (w.at("id") != id.c_str()) continue;
    found = true;
    EXPECT_EQ(w.at("name"), "Night shoot");
    EXPECT_EQ(w.at("role"), "editor");
    EXPECT_EQ(w.at("count"), 2);
    EXPECT_EQ(w.at("kind"), "team");
  }
  EXPECT_TRUE(found) << server->workspaces_of(ben);
  live::Socket::Message rang = run(bell.value()->read());
  auto ring = json::parse(rang.data);
  EXPECT_EQ(ring.at("t"), "user") << rang.data;
  EXPECT_TRUE(ring.at("h").is_int64()) << rang.data;
  // Ann lists them; Ben's own list marks him.
  auto as_ben = std::make_shared<quorvella_test::ServiceEngine>(engine->transport,
                                                                std::make_shared<quorvella_test::ServerToken>(*server, ben));
  quorvella_core::sharing::Context bens_core = core();
  // Everything else in the context stays Ann's. Only the engine differs, with Ben's token over the
  // same transport, so the server takes these calls as his.
  bens_core.engine = as_ben;
  auto his = run(workspaces::members(bens_core, id));
  ASSERT_TRUE(his) << said(his);
  // Ben is second in the list, after Ann who made the workspace.
  EXPECT_EQ(his.value().at("members").as_array()[1].at("you"), json::value(true));
  // Ben can't invite, and Ann can't leave while she alone has full access.
  EXPECT_EQ(said(run(workspaces::change(bens_core, id, "", person("cy@example.com")))),
            "Only people with full access can add people");
  EXPECT_EQ(said(run(workspaces::change(core(), id, "/remove", person("ann@example.com")))),
            "Someone else needs full access first.");
  // This address was never invited, so the server doesn't find it among the members.
  EXPECT_EQ(said(run(workspaces::change(core(), id, "/remove", person("dee@example.com")))),
            "They're not in this workspace");
}

}  // namespace
