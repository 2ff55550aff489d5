// Making a workspace through the core: the sentences, the row and place it leaves before any
// pull of the account, and an answer without an id or a failed store that leaves nothing.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/api/workspaces.hpp"
#include "core/workspaces/members.hpp"
#include "tests/core/workspaces/team_fixture.hpp"

namespace {

namespace api = quorvella_core::api;
namespace json = boost::json;
using quorvella_server::Knob;
using quorvella_test::ann;

// Each test drives the real creation call on the fixture's facade, then reads the local tables,
// the hub events and the engine's pokes to see what that call left behind.
class NewWorkspace : public quorvella_test::TeamTest {
 protected:
  // Folds both outcomes into one string, the serialized answer or the error's text, so a test can
  // compare either with a single EXPECT_EQ.
  std::string create(const std::string& name) {
    auto made = run(api::create_workspace(facade, name));
    return made ? json::serialize(made.value()) : made.error().text;
  }
  // The query has no ORDER BY, so it suits tests that expect at most one row; the test with two
  // workspaces orders by position itself.
  std::string rows() { return q("SELECT account_id, name, role, people, position FROM workspaces"); }
  std::string settings() { return q("SELECT key, value FROM settings WHERE key GLOB 'workspace*' ORDER BY key"); }
};

TEST_F(NewWorkspace, RefusalsAreSentencesAndLeaveNothing) {
  EXPECT_EQ(create(" \t "), "Give the workspace a name");
  // A name of nothing but blanks is refused before a request goes out, so the server has counted
  // none.
  EXPECT_EQ(sent("POST", "/v1/workspaces"), 0u);
  server->allow_workspaces(false);
  EXPECT_EQ(create("Team"), "You can't make a workspace right now");
  server->allow_workspaces(true);
  server->script("POST", "/v1/workspaces", {Knob::json(400, R"({"error":"bad_name"})")});
  EXPECT_EQ(create("Team"), "Give the workspace a name");
  server->script("POST", "/v1/workspaces", {Knob::json(503, "{}")});
  EXPECT_EQ(create("Team"), "Offline. Change it when you're back online.");
  // A success without an id would leave a workspace nobody can open.
  for (const char* body : {R"({"name":"Team"})", R"({"id":5,"name":"Team"})", R"({"id":"","name":"Team"})", "[]"}) {
    server->script("POST", "/v1/workspaces", {Knob::json(200, body)});
    EXPECT_EQ(create("Team"), "Couldn't change it. Try again.") << body;
  }
  server->script("POST", "/v1/workspaces", {});
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(settings(), "");
  EXPECT_EQ(changed(), 0);
  EXPECT_EQ(engine->pokes.load(), 0);
  // Without an engine to ask, the creation gives the same sentence as the 503 above.
  facade.sync = nullptr;
  EXPECT_EQ(create("Team"), "Offline. Change it when you're back online.");
}

// A store that fails part way keeps nothing and says so in the person's words.
TEST_F(NewWorkspace, AFailedStoreLeavesNoRowAndIsTheGeneralSentence) {
  // Only the insert of the workspaces_said key is refused, so the workspace row itself meets no
  // fault. Finding both tables empty afterwards shows that the row isn't kept without its
  // settings.
  sql("CREATE TRIGGER no_said BEFORE INSERT ON settings WHEN NEW.key GLOB 'workspaces_said:*' "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  EXPECT_EQ(create("Team"), "Something went wrong. Try again.");
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(settings(), "");
  EXPECT_EQ(changed(), 0);
}

TEST_F(NewWorkspace, BeforeAnyPullTheNewWorkspaceIsCurrentAndTheOnlyOne) {
  const std::string made = create("  Night shoot ");
  // The creation has to be the last request recorded. Its body shows that the spaces around the
  // name are gone before sending.
  auto body = server->requests().back().body;
  EXPECT_EQ(body, R"({"name":"Night shoot"})");
  const std::string id = q(fmt::format("SELECT id FROM workspaces WHERE account_id = '{}'", ann));
  ASSERT_TRUE(id.starts_with("ws_")) << made;
  // Doubled braces are fmt's escape for literal ones. The new id fills two places, the list entry
  // and "current".
  EXPECT_EQ(made, fmt::format(R"({{"on":true,"list":[{{"id":"{}","name":"Night shoot","role":"admin","count":1,)"
                              R"("kind":"team"}}],"current":"{}","shared":{{"count":0,"owner":null}},"can_create":false}})",
                              id, id));
  EXPECT_EQ(rows(), fmt::format("{}|Night shoot|admin|1|0", ann));
  // The order is by key: "workspace:" sorts before "workspaces_said:" because ':' comes before 's'
  // in ASCII.
  EXPECT_EQ(settings(), fmt::format("workspace:{0}|{1},workspaces_said:{0}|1", ann, id));
  EXPECT_EQ(changed(), 1);
  EXPECT_EQ(engine->pokes.load(), 1);
  // A second one goes after it.
  server->script("POST", "/v1/workspaces", {Knob::json(200, R"({"id":"ws_two"})")});
  // This answer holds only an id, so the name "Second" in the row below has to come from the
  // request.
  const std::string second = create("Second");
  EXPECT_EQ(q("SELECT id, name, position FROM workspaces ORDER BY position"),
            fmt::format("{}|Night shoot|0,ws_two|Second|1", id));
  EXPECT_NE(second.find(R"("current":"ws_two")"), std::string::npos) << second;
}

}  // namespace
