// The start-up commands as the page receives them through the dispatcher: their answers match
// the page's contract, nothing claims work it didn't do, and nothing reaches the core before it exists.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/startup/quit.hpp"
#include "app/state/keychain.hpp"
#include "tests/app/commands/contract.hpp"
#include "tests/app/commands/fixture.hpp"

namespace {

namespace json = boost::json;

using StartCommands = quorvella_test::Commands;

TEST_F(StartCommands, AnswersFitThePagesContractAndTellAComputerWithoutAnAccount) {
  const json::object shapes = quorvella_test::contract();
  struct Case {
    const char* command;
    const char* answer;
  };
  const Case cases[] = {
      {"account_state", R"({"phase":"signed_out","online":false,"refused":null,"user":null,"privacy":false,"terms":false})"},
      {"workspaces", R"({"on":false,"list":[],"current":null,"shared":{"count":0,"owner":null},"can_create":false})"},
      {"sync_status", R"({"state":"saved","pending":0,"projects":[]})"},
      {"update_state", "null"},
      {"media_here", "true"},  // no cloud engine: everything is here
      {"bring_ask", R"({"count":0,"ask":false})"},
      {"bring_opened", R"("prj_1")"},  // the film the window shows, unforked
      {"bring_answer", "0"},
      {"flushed", "null"},
  };
  for (const Case& c : cases) {
    const quorvella_test::Got got = call(c.command, {{"yes", false}, {"projectId", "prj_1"}, {"hash", "h"}, {"size", "1"}});
    EXPECT_TRUE(got.ok) << c.command;
    EXPECT_EQ(got.text, c.answer) << c.command;
    ASSERT_TRUE(shapes.contains(c.command)) << c.command;
    EXPECT_TRUE(quorvella_test::fits(shapes.at(c.command).at("result"), json::parse(got.text))) << c.command;
  }
  EXPECT_TRUE(exits.empty());
}

TEST_F(StartCommands, WorkThatNeedsTheCoreIsRefusedWithoutIt) {
  // Signed out, bringing a film in queues nothing and fails nothing.
  EXPECT_EQ(call("bring_one", {{"projectId", "prj_1"}}).text, "false");
  EXPECT_EQ(call("bring_answer", {{"yes", true}}).text, "0");
  unregister();
  for (const char* command : {"project_cards", "list_projects", "get_view_state", "workspaces", "sync_status", "bring_ask"}) {
    EXPECT_EQ(call(command).said(),
              "state not managed for field `s` on command `" + std::string(command) +
                  "`. You must call `.manage()` before using this command");
  }
  EXPECT_EQ(call("account_state").ok, true) << "needs no core";
}

TEST_F(StartCommands, KeychainStatusAndFlushedFollowTheirFlags) {
  quorvella_app::state::KEYCHAIN_REFUSED = true;
  EXPECT_EQ(call("keychain_status").text, "\"refused\"");
  quorvella_app::state::KEYCHAIN_REFUSED = false;
  EXPECT_EQ(call("keychain_status").text, "\"ok\"");
  quorvella_app::FLUSHING = true;
  EXPECT_EQ(call("flushed").text, "null");
  quorvella_app::FLUSHING = false;
  EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
