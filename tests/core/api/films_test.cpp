// Whole films on a real core: making one, the home cards and their place, moving a film to the
// Trash, and the export's refusal of a folder that is gone.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/api/export.hpp"
#include "core/api/films.hpp"
#include "core/api/frame.hpp"
#include "core/bring/cards.hpp"
#include "core/db/tx.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/rules.hpp"
#include "core/sharing/sharing.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace api = quorvella_core::api;
namespace fs = std::filesystem;
namespace json = quorvella_base::json;
using quorvella_test::Facade;

using quorvella_test::said;

// Makes, lists, deletes, renames and exports whole films, checking the rows and folders left
// behind as well as the answers. The tests use the shared fixture directly and begin signed out;
// those about accounts write their own sign-in, workspace and settings rows, since the home view
// is decided by these. The helper here returns the names of the cards' films, not their ids, in
// the order the cards came, so the home place test checks both choice and order. The largest test
// instead writes each card as JSON and compares it with a card built by separate statements for
// that film.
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
  // The slug comes from the trimmed name in lower case with a hyphen for the space, so "  Night
  // Train " gives "night-train".
  EXPECT_EQ(p.slug, "night-train");
  EXPECT_TRUE(fs::is_directory(p.dir));
  EXPECT_EQ(p.context_path, (fs::path(p.dir) / "context.md").string());
  // The film knows where its Brief will be, but making the film does not write the file.
  EXPECT_FALSE(fs::exists(p.context_path));
  // Columns are joined with a bar and rows with a comma, so this is five rows at positions 0 to 4:
  // the first scene and the four library folders.
  EXPECT_EQ(q(fmt::format("SELECT code, kind, position FROM scenes WHERE project_id = '{}' ORDER BY position",
                          p.id)),
            "S01|scene|0,Characters|character|1,Locations|location|2,Props|prop|3,Looks|look|4");
  // Reads as user local, revision 0, an empty prompt and a model that is set. The model is tested
  // only for not being empty, so the default can change without touching this test.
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
  // The first film has already taken the slug, so the same name gets a number, here 2.
  EXPECT_EQ(twin.value().slug, "night-train-2");
  EXPECT_EQ(said(api::create_project(core, "   ")), "project name is empty");
  // Neither the two films made nor the refused one announced anything.
  EXPECT_TRUE(events().empty());
}

TEST_F(Facade, AFailedInsertLeavesNoFilmAndNoFolder) {
  // The trigger refuses only the row for Looks, the last of the five positions. The film and the
  // other folders must then be gone as well, which shows that the rows stand or fall together and
  // that the folder on disk goes with them.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON scenes WHEN NEW.kind = 'look' BEGIN SELECT RAISE(ABORT, 'no'); END");
  quorvella_test::LogCapture log;
  EXPECT_EQ(said(api::create_project(core, "Doomed")), "Something went wrong. Try again.");
  EXPECT_EQ(q("SELECT count(*) FROM projects"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM scenes"), "0");
  EXPECT_FALSE(fs::exists(core.projects_dir / "doomed"));
}

TEST_F(Facade, SignedInANewFilmGoesToItsWorkspaceAndHomeFollows) {
  sign_in("usr_1");
  // The home place is ws_team, which comes first but where this person is a viewer. The drafts
  // setting names ws_drafts, where they are an admin, and that is where the film is expected.
  sql("INSERT INTO workspaces (account_id, id, name, role, position) VALUES ('usr_1', 'ws_team', 'Team', 'viewer', 0),"
      " ('usr_1', 'ws_drafts', 'Drafts', 'admin', 1)");
  sql("INSERT INTO settings (key, value) VALUES ('workspaces_said:usr_1', '1'), ('workspace_drafts:usr_1', "
      "'ws_drafts'), ('workspace:usr_1', 'ws_team')");
  auto made = api::create_project(core, "Team film");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(q(fmt::format("SELECT account_id, workspace_id FROM projects WHERE id = '{}'", made.value().id)),
            "usr_1|ws_drafts");
  // The stored place moves from ws_team to ws_drafts along with the film; a home left on ws_team
  // would not show the film just made.
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'workspace:usr_1'"), "ws_drafts");
  EXPECT_EQ(q(fmt::format("SELECT user_id FROM generator_state WHERE project_id = '{}'", made.value().id)), "usr_1");
}

TEST_F(Facade, TheCardsKeepTheFilmsOfTheHomePlace) {
  // The times rise from 1 to 4 and the cards come newest first, so Loose leads and Local is last.
  // The updates below put Team in ws_a, Other in ws_b and Loose in the account without a
  // workspace, while Local has no account.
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
    // A failed read gives an empty list, so the caller's comparison reports it and the test goes
    // on.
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
  // The last card is Local, the oldest film and the only one outside the account.
  const json::value local_card = quorvella_core::repo::projects::to_json(cards.value().back());
  EXPECT_EQ(json::write(local_card.as_object().at("bring")), R"({"state":"here"})");
  // This row says that the workspaces have been heard. Until it is there every film is shown; from
  // here on the home place decides.
  sql("INSERT INTO settings (key, value) VALUES ('workspaces_said:usr_1', '1')");
  // Only ws_a is among the person's workspaces, so Other in ws_b and Loose with none count as
  // shared. Local goes with a workspace view and is left out of the shared one.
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
    // An empty place means no settings row at all, so the row is deleted first and inserted only
    // when the text has a first character.
    if (*p.place) sql(fmt::format("INSERT INTO settings (key, value) VALUES ('workspace:usr_1', '{}')", p.place));
    EXPECT_EQ(names(), p.shown) << p.place;
  }
  // The shared view keeps local films when the person has no workspace at all.
  sql("DELETE FROM workspaces");
  sql("UPDATE settings SET value = 'shared' WHERE key = 'workspace:usr_1'");
  EXPECT_EQ(names(), (V{"Loose", "Other", "Team", "Local"}));
}

// The cards of many films, signed in with three workspaces and films coming in, say what each
// film's own statements say, byte for byte.
TEST_F(Facade, ManyCardsSayWhatEachFilmsOwnStatementsSay) {
  // Generates 120 films, 300 scenes, 400 runs and 4000 images with counters, using different
  // divisors for the columns so that many combinations occur. Film times repeat every 40 rows and
  // run times every 50, which gives ties to sort. Scenes go to films 0 to 99 and runs to 0 to 89,
  // so some films have neither. Film 0 gets scenes 0, 100 and 200: the first is a character and
  // deleted, so it counts 2. Some owners hold text that is not JSON, to cover a card whose owner
  // can't be read.
  sql(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119)
INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, workspace_id, role)
SELECT printf('prj_%03d', i), 'Film ' || i, 'film-' || i, '/films/film-' || i, '/films/film-' || i || '/context.md',
       printf('2024-01-01T00:00:%02d.000000000Z', i % 40),
       CASE WHEN i % 3 = 0 THEN NULL ELSE 'usr_1' END,
       CASE i % 3 WHEN 1 THEN 'ws_0' WHEN 2 THEN printf('ws_%d', i % 4) END,
       CASE i % 5 WHEN 0 THEN 'admin' WHEN 1 THEN 'editor' WHEN 2 THEN 'viewer' WHEN 3 THEN 'nobody' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, deleted_at)
SELECT 'scn_' || i, printf('prj_%03d', i % 100), 'S' || i, 'x', 'x',
       CASE WHEN i % 7 = 0 THEN 'character' ELSE 'scene' END, CASE WHEN i % 11 = 0 THEN 'gone' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 399)
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, hidden_at)
SELECT 'run_' || i, printf('prj_%03d', i % 90), 'm', 'p', '{}', CASE WHEN i % 37 = 0 THEN 'running' ELSE 'done' END,
       'user', printf('2024-02-01T00:00:%02d.000000000Z', i % 50), 'x', CASE WHEN i % 13 = 0 THEN 'h' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999)
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, liked, liked_at, created_at, hidden_at)
SELECT printf('img_%04d', i), 'run_' || (i % 400), printf('prj_%03d', i % 90), i / 400, 64, 48,
       printf('%064x', i % 1800), 'png', i % 9 = 0, CASE WHEN i % 9 = 0 THEN printf('l%03d', i % 200) END,
       printf('c%03d', i % 300), CASE WHEN i % 17 = 0 THEN 'h' END FROM n;
INSERT INTO project_shares (project_id, account_id, owner_json)
SELECT id, 'usr_1', CASE WHEN rowid % 4 = 0 THEN 'not json' ELSE '{"name":"Ada","email":"ada@example.com"}' END
FROM projects WHERE rowid % 2 = 0;
INSERT INTO settings (key, value) VALUES ('user_id', 'usr_1'), ('workspaces_said:usr_1', '1'),
  ('workspace:usr_1', 'ws_0');
INSERT INTO workspaces (account_id, id, name, role, position) VALUES ('usr_1', 'ws_0', 'A', 'admin', 0),
  ('usr_1', 'ws_1', 'B', 'editor', 1), ('usr_1', 'ws_2', 'C', 'viewer', 2);
INSERT INTO bring_ins (project_id, account_id, claim_id, old_dir, started_at, state, missing, failed, unsaved, seen)
SELECT id, CASE WHEN rowid % 5 = 0 THEN 'usr_2' ELSE 'usr_1' END, 'clm_' || id, dir, 'x',
       CASE rowid % 4 WHEN 0 THEN 'waiting' WHEN 1 THEN 'claimed' WHEN 2 THEN 'sending' ELSE 'done' END,
       rowid % 3, CASE WHEN rowid % 8 = 2 THEN 'room' END, rowid % 2, rowid % 5 = 1
FROM projects WHERE account_id IS NULL AND rowid % 2 = 1;
)sql");
  // The operation under test is read before the reference is built, and each card becomes one line
  // of JSON, so a difference shows up on the line of its film.
  auto cards = api::project_cards(core);
  ASSERT_TRUE(cards) << cards.error().text;
  std::string ours;
  for (const auto& card : cards.value()) ours += json::write(quorvella_core::repo::projects::to_json(card)) + "\n";

  // The reference: every film's fields by statements of its own.
  namespace projects = quorvella_core::repo::projects;
  auto films = projects::list_projects(db());
  ASSERT_TRUE(films);
  // This is an SQL condition on the alias i, so both cover queries below have to call the images
  // i.
  const std::string visible = quorvella_core::repo::rules::visible("i");
  // The reference c points into w, so w has to stay in scope for as long as statements run on c.
  const auto w = db().conn();
  const quorvella_core::db::Connection& c = *w;
  // A failed statement fails the test and reads as nothing.
  auto value = [](auto r) {
    EXPECT_TRUE(r) << r.error().to_string();
    using T = std::remove_cvref_t<decltype(r.value())>;
    if constexpr (!std::is_void_v<T>) return r ? std::move(r).value() : T{};
  };
  std::vector<projects::ProjectCard> theirs;
  for (auto& p : films.value()) {
    // The home place is the first workspace: its films and those not in the account.
    const bool in_account =
        value(c.query_value<bool>("SELECT account_id IS NOT NULL FROM projects WHERE id = ?1", p.id));
    const auto ws =
        value(c.query_value<std::optional<std::string>>("SELECT workspace_id FROM projects WHERE id = ?1", p.id));
    // A missing workspace also differs from ws_0, so account films without one are skipped too. Of
    // the 120 films, 40 have no account, 40 are put in ws_0 directly and 10 more land there
    // through i % 4, which leaves 90.
    if (in_account && ws != "ws_0") continue;
    projects::ProjectCard card;
    card.scene_count = value(c.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM scenes WHERE project_id = ?1 AND kind = 'scene' AND deleted_at IS NULL", p.id));
    const auto last = value(
        c.query_value<std::optional<std::string>>("SELECT MAX(created_at) FROM runs WHERE project_id = ?1", p.id));
    // Films 90 to 119 have no runs, so MAX gives null and the film's own creation time is used.
    // Hidden runs are counted as activity.
    card.last_activity = last ? *last : p.created_at;
    // The liked ones as they come; a newest one only when its thumbnail isn't there yet.
    auto liked = [&](const quorvella_core::db::Row& row) -> quorvella_core::Result<void> {
      BOOST_OUTCOME_TRY(auto thumb, row.get<std::string>(0));
      card.cover.push_back(thumb);
      return quorvella_core::success();
    };
    auto add = [&](const quorvella_core::db::Row& row) -> quorvella_core::Result<void> {
      BOOST_OUTCOME_TRY(auto thumb, row.get<std::string>(0));
      // Checks the size for each row, because the query offers up to six candidates for at most
      // three places, and passes over a thumbnail the cover already has.
      if (card.cover.size() < 3 && std::find(card.cover.begin(), card.cover.end(), thumb) == card.cover.end())
        card.cover.push_back(thumb);
      return quorvella_core::success();
    };
    value(c.for_each(fmt::format("SELECT i.thumb_path FROM images_here i WHERE i.project_id = ?1 AND i.liked = 1 AND "
                                 "{} ORDER BY i.liked_at DESC, i.id LIMIT 3",
                                 visible),
                     liked, p.id));
    if (card.cover.size() < 3) {
      // Six rows are read so that a few repeats can be dropped and the cover still filled. If too
      // many repeat, it stays shorter than three.
      value(c.for_each(fmt::format("SELECT i.thumb_path FROM images_here i WHERE i.project_id = ?1 AND {} "
                                   "ORDER BY i.created_at DESC, i.idx LIMIT 6",
                                   visible),
                       add, p.id));
    }
    card.making = value(projects::making(c, p.id));
    card.owner = value(quorvella_core::sharing::owner(c, p.id));
    // The role is read only for a film that has an owner to show; without one the card carries no
    // role, even if the row has one.
    if (card.owner)
      card.role = value(c.query_value<std::optional<std::string>>("SELECT role FROM projects WHERE id = ?1", p.id));
    card.workspace_id = ws;
    card.bring = value(quorvella_core::bring::card(c, p.id));
    // A film may come in if it has no account, usr_1 has no bring-in for it, and nobody else's has
    // gone past waiting or claimed. So a claim by usr_2 alone doesn't prevent it, but one that is
    // done does.
    const bool may_come_in = value(c.query_value<bool>(
        "SELECT account_id IS NULL AND id NOT IN (SELECT project_id FROM bring_ins WHERE account_id = 'usr_1' OR "
        "state NOT IN ('waiting', 'claimed')) FROM projects WHERE id = ?1",
        p.id));
    // A bring-in already under way has its own card and keeps it; "here" only fills the gap.
    if (!card.bring && may_come_in) card.bring = quorvella_core::bring::Card{quorvella_core::bring::Card::State::here};
    // Moved last, because the statements above still need the film's id and creation time.
    card.project = std::move(p);
    theirs.push_back(std::move(card));
  }
  // The sort must be stable: many films share a last activity, and keeping them in the order of
  // list_projects is what lets the two texts match byte for byte.
  std::stable_sort(theirs.begin(), theirs.end(),
                   [](const auto& a, const auto& b) { return a.last_activity > b.last_activity; });
  std::string reference;
  for (const auto& card : theirs) reference += json::write(projects::to_json(card)) + "\n";
  // Guards against a comparison of two nearly empty lists, which would pass without proving
  // anything.
  ASSERT_GT(theirs.size(), 60u);
  // The fixture holds every kind of card the reads join.
  for (const char* part : {R"("owner":)", R"("role":)", R"("state":"here")", R"("state":"coming")",
                           R"("state":"missing")", R"("making":true)", R"("cover":[])", R"("workspace_id":"ws_0")"})
    EXPECT_NE(ours.find(part), std::string::npos) << part;
  EXPECT_EQ(ours, reference);
}

TEST_F(Facade, ADeleteStopsTheAssistantFirstAndASecondDeleteKeepsTheStamp) {
  auto busy = film("Busy");
  run(busy.id, busy.s01, "queued");
  // A run that is only queued already counts as an image in progress.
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
  // The second delete succeeds too but leaves the first time in place, so repeating it does not
  // restart the film's time in the Trash.
  EXPECT_EQ(q(fmt::format("SELECT deleted_at FROM projects WHERE id = '{}'", done.id)), stamp);
  EXPECT_EQ(assistant->stopped(), (std::vector<std::string>{busy.id, shared.id, "prj_gone", done.id, done.id}));
}

TEST_F(Facade, RenamingNeedsANameAndAFilm) {
  auto f = film("Old");
  // The name is trimmed before it is judged, so spaces alone are no name.
  EXPECT_EQ(said(api::rename_project(core, f.id, "  ")), "A project needs a name");
  EXPECT_EQ(said(api::rename_project(core, "prj_gone", "New")), "That project no longer exists");
  auto renamed = api::rename_project(core, f.id, " New ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed.value().name, "New");
  // The fixture gives a film its id as its slug. Renaming changes the name alone; a slug made
  // again from "New" would no longer match.
  EXPECT_EQ(renamed.value().slug, f.id);
}

TEST_F(Facade, ExportingIntoAFolderThatIsGoneSaysSoAndLogsNothing) {
  auto f = film("Film");
  // Capturing starts before the call, so anything the refusal logged would be seen below.
  quorvella_test::LogCapture log;
  // The folder "gone" is not created in the temporary directory, so the export finds no place to
  // write. That is answered as an ordinary refusal with its own text, not as the general failure
  // that the insert test gets.
  auto out = quorvella_test::await(rt.executor(), api::export_project(core, rt.blocking(), f.id, (dir / "gone").string()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "That folder isn't there any more");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
