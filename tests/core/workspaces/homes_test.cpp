// Where a new film goes: its row and the home screen's move to its workspace are one unit.

#include <gtest/gtest.h>

#include "core/api/films.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace api = quorvella_core::api;

class Homes : public quorvella_test::Facade {};

TEST_F(Homes, AFailedFilmLeavesNeitherItsRowNorTheMove) {
  sign_in("usr_1");
  sql("INSERT INTO workspaces (account_id, id, name, role, position) VALUES ('usr_1', 'ws_team', 'Team', 'viewer', 0),"
      " ('usr_1', 'ws_drafts', 'Drafts', 'admin', 1)");
  sql("INSERT INTO settings (key, value) VALUES ('workspaces_said:usr_1', '1'), ('workspace_drafts:usr_1', "
      "'ws_drafts'), ('workspace:usr_1', 'ws_team')");
  sql("CREATE TRIGGER refuse BEFORE INSERT ON scenes WHEN NEW.kind = 'look' BEGIN SELECT RAISE(ABORT, 'no'); END");
  {
    quorvella_test::LogCapture log;
    EXPECT_EQ(quorvella_test::said(api::create_project(core, "Doomed")), "Something went wrong. Try again.");
  }
  EXPECT_EQ(q("SELECT count(*) FROM projects"), "0");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'workspace:usr_1'"), "ws_team");
  // Without the fault the film and the move land together.
  sql("DROP TRIGGER refuse");
  auto made = api::create_project(core, "Kept");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(q("SELECT workspace_id FROM projects"), "ws_drafts");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'workspace:usr_1'"), "ws_drafts");
}

}  // namespace
