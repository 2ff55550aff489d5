// Whole films on a real core: making one, the home cards and their place, moving a film to the
// Trash, and the export's refusal of a folder that is gone.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/api/export.hpp"
#include "core/api/films.hpp"
#include "core/api/frame.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace api = quorvella_core::api;
namespace fs = std::filesystem;
namespace json = quorvella_base::json;
using quorvella_test::Facade;

using quorvella_test::said;

std::vector<std::string> ids(const std::vector<quorvella_core::repo::projects::ProjectCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.project.name);
  return out;
}

TEST_F(Facade, AFilmIsMadeWithItsFolderFiveFoldersAndOneComposer) {
  auto made = api::create_project(core, "  Night Train ");
  ASSERT_TRUE(made) << made.error().text;
  const auto& p = made.value();
  EXPECT_EQ(p.name, "Night Train");
  EXPECT_EQ(p.slug, "night-train");
  EXPECT_TRUE(fs::is_directory(p.dir));
  EXPECT_EQ(p.context_path, (fs::path(p.dir) / "context.md").string());
  EXPECT_FALSE(fs::exists(p.context_path));
  EXPECT_EQ(q(fmt::format("SELECT code, kind, position FROM scenes WHERE project_id = '{}' ORDER BY position",
                          p.id)),
            "S01|scene|0,Characters|character|1,Locations|location|2,Props|prop|3,Looks|look|4");
  EXPECT_EQ(q(fmt::format("SELECT user_id, revision, prompt, model_id <> '' FROM generator_state WHERE project_id = "
                          "'{}'",
                          p.id)),
            "local|0||1");
  EXPECT_EQ(q(fmt::format("SELECT account_id IS NULL, workspace_id IS NULL FROM projects WHERE id = '{}'", p.id)),
            "1|1");
  // Every row went out under the person's own label.
  EXPECT_GT(outbox(), 0);
  EXPECT_EQ(q("SELECT DISTINCT origin FROM sync_outbox"), "you");

  auto twin = api::create_project(core, "Night Train");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin.value().slug, "night-train-2");
  EXPECT_EQ(said(api::create_project(core, "   ")), "project name is empty");
  EXPECT_TRUE(events().empty());
}

TEST_F(Facade, AFailedInsertLeavesNoFilmAndNoFolder) {
  sql("CREATE TRIGGER refuse BEFORE INSERT ON scenes WHEN NEW.kind = 'look' BEGIN SELECT RAISE(ABORT, 'no'); END");
  quorvella_test::LogCapture log;
  EXPECT_EQ(said(api::create_project(core, "Doomed")), "Something went wrong. Try again.");
  EXPECT_EQ(q("SELECT count(*) FROM projects"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM scenes"), "0");
  EXPECT_FALSE(fs::exists(core.projects_dir / "doomed"));
}

TEST_F(Facade, SignedInANewFilmGoesToItsWorkspaceAndHomeFollows) {
  sign_in("usr_1");
  sql("INSERT INTO workspaces (account_id, id, name, role, position) VALUES ('usr_1', 'ws_team', 'Team', 'viewer', 0),"
      " ('usr_1', 'ws_drafts', 'Drafts', 'admin', 1)");
  sql("INSERT INTO settings (key, value) VALUES ('workspaces_said:usr_1', '1'), ('workspace_drafts:usr_1', "
      "'ws_drafts'), ('workspace:usr_1', 'ws_team')");
  auto made = api::create_project(core, "Team film");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(q(fmt::format("SELECT account_id, workspace_id FROM projects WHERE id = '{}'", made.value().id)),
            "usr_1|ws_drafts");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'workspace:usr_1'"), "ws_drafts");
  EXPECT_EQ(q(fmt::format("SELECT user_id FROM generator_state WHERE project_id = '{}'", made.value().id)), "usr_1");
}

TEST_F(Facade, TheCardsKeepTheFilmsOfTheHomePlace) {
  auto local = film("Local", quorvella_test::at(1));
  auto team = film("Team", quorvella_test::at(2));
  auto other = film("Other", quorvella_test::at(3));
  auto loose = film("Loose", quorvella_test::at(4));
  sql(fmt::format("UPDATE projects SET account_id = 'usr_1', workspace_id = 'ws_a' WHERE id = '{}'", team.id));
  sql(fmt::format("UPDATE projects SET account_id = 'usr_1', workspace_id = 'ws_b' WHERE id = '{}'", other.id));
  sql(fmt::format("UPDATE projects SET account_id = 'usr_1' WHERE id = '{}'", loose.id));
  auto names = [&] {
    auto cards = api::project_cards(core);
    EXPECT_TRUE(cards) << cards.error().text;
    return cards ? ids(cards.value()) : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  // Signed out: every card, none with a bring-in card.
  EXPECT_EQ(names(), (V{"Loose", "Other", "Team", "Local"}));

  sign_in("usr_1");
  sql("INSERT INTO workspaces (account_id, id, name, role, position) VALUES ('usr_1', 'ws_a', 'A', 'editor', 0)");
  // Signed in before the workspaces were heard: still every card; the local film may come in.
  auto cards = api::project_cards(core);
  ASSERT_TRUE(cards);
  const json::value local_card = quorvella_core::repo::projects::to_json(cards.value().back());
  EXPECT_EQ(json::write(local_card.as_object().at("bring")), R"({"state":"here"})");
  sql("INSERT INTO settings (key, value) VALUES ('workspaces_said:usr_1', '1')");
  const struct {
    const char* place;  // the stored place, "" for none
    V shown;
  } places[] = {
      {"", {"Team", "Local"}},            // the first team workspace
      {"ws_a", {"Team", "Local"}},        // a workspace: its films and the local ones
      {"shared", {"Loose", "Other"}},     // films outside the person's workspaces
      {"ws_gone", {"Team", "Local"}},     // a place no longer there: the default
  };
  for (const auto& p : places) {
    sql("DELETE FROM settings WHERE key = 'workspace:usr_1'");
    if (*p.place) sql(fmt::format("INSERT INTO settings (key, value) VALUES ('workspace:usr_1', '{}')", p.place));
    EXPECT_EQ(names(), p.shown) << p.place;
  }
  // The shared view keeps local films when the person has no workspace at all.
  sql("DELETE FROM workspaces");
  sql("UPDATE settings SET value = 'shared' WHERE key = 'workspace:usr_1'");
  EXPECT_EQ(names(), (V{"Loose", "Other", "Team", "Local"}));
}

TEST_F(Facade, ADeleteStopsTheAssistantFirstAndASecondDeleteKeepsTheStamp) {
  auto busy = film("Busy");
  run(busy.id, busy.s01, "queued");
  EXPECT_EQ(said(api::delete_project(core, busy.id)), "Wait for the images in progress to finish.");
  auto shared = film("Shared");
  share(shared.id, "editor");
  EXPECT_EQ(said(api::delete_project(core, shared.id)), "Only the film's owner can do that.");
  EXPECT_EQ(said(api::delete_project(core, "prj_gone")), "That project no longer exists");
  // Refused or not, the film's sessions were stopped.
  EXPECT_EQ(assistant->stopped(), (std::vector<std::string>{busy.id, shared.id, "prj_gone"}));
  EXPECT_EQ(q("SELECT count(*) FROM projects WHERE deleted_at IS NOT NULL"), "0");

  auto done = film("Done");
  EXPECT_EQ(said(api::delete_project(core, done.id)), "ok");
  const std::string stamp = q(fmt::format("SELECT deleted_at FROM projects WHERE id = '{}'", done.id));
  EXPECT_EQ(said(api::delete_project(core, done.id)), "ok");
  EXPECT_EQ(q(fmt::format("SELECT deleted_at FROM projects WHERE id = '{}'", done.id)), stamp);
  EXPECT_EQ(assistant->stopped(), (std::vector<std::string>{busy.id, shared.id, "prj_gone", done.id, done.id}));
}

TEST_F(Facade, RenamingNeedsANameAndAFilm) {
  auto f = film("Old");
  EXPECT_EQ(said(api::rename_project(core, f.id, "  ")), "A project needs a name");
  EXPECT_EQ(said(api::rename_project(core, "prj_gone", "New")), "That project no longer exists");
  auto renamed = api::rename_project(core, f.id, " New ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed.value().name, "New");
  EXPECT_EQ(renamed.value().slug, f.id);
}

TEST_F(Facade, ExportingIntoAFolderThatIsGoneSaysSoAndLogsNothing) {
  auto f = film("Film");
  quorvella_test::LogCapture log;
  auto out = quorvella_test::await(rt.executor(), api::export_project(core, rt.blocking(), f.id, (dir / "gone").string()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "That folder isn't there any more");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
