// What the migration steps do to the rows of older versions, and an upgrade killed midway.
#include "core/db/migrate.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/open/open.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
using quorvella_test::exec;
using quorvella_test::migrate_to;
using quorvella_test::rows;

// Where a test needs runs, p2 gets them and p1 stays without any, so one query shows what a step
// does to a film with past work and to one without. The column list has to exist at every version
// the tests insert at, which here means 3 to 8.
constexpr const char* film_p1 =
    "INSERT INTO projects (id, name, slug, dir, context_path, created_at) "
    "VALUES ('p1', 'One', 'one', '/films/one', '/films/one/context.md', '2024-01-01T00:00:00Z');";
constexpr const char* film_p2 =
    "INSERT INTO projects (id, name, slug, dir, context_path, created_at) "
    "VALUES ('p2', 'Two', 'two', '/films/two', '/films/two/context.md', '2024-01-01T00:00:00Z');";

// `id`, `project` and `status` are quoted here, but `note` and `error` are spliced in as raw SQL,
// so a caller passes NULL or a literal with its own quotes, such as "'timed out'". No scene_id is
// named, which leaves it for a step, or a later UPDATE, to fill.
std::string run_row(const std::string& id, const std::string& project, const std::string& status = "done",
                    const std::string& note = "NULL", const std::string& error = "NULL") {
  return "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, status_note, error, origin, "
         "created_at, updated_at) VALUES ('" +
         id + "', '" + project + "', 'm', 'p', '{}', '" + status + "', " + note + ", " + error +
         ", 'user', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');";
}

// Only `id`, `run`, `project` and `idx` vary; two pictures of the same run need different `idx`
// values. It writes path and thumb_path, which the newest schema no longer has, so it fits only
// databases stopped at an older version.
std::string image_row(const std::string& id, const std::string& run, const std::string& project, int idx) {
  return "INSERT INTO images (id, run_id, project_id, idx, path, thumb_path, w, h, hash, created_at) VALUES ('" + id +
         "', '" + run + "', '" + project + "', " + std::to_string(idx) +
         ", '/films/two/images/a.png', '/films/two/thumbs/a.webp', 10, 10, 'ab', '2024-01-01T00:00:00Z');";
}

// GoogleTest builds a new fixture for each test, so each one starts from its own directory with no
// database in it. `file()` only names the path; the first `migrate_to` or `open` makes the file.
class StepTest : public ::testing::Test {
 protected:
  quorvella_test::TempDir dir;
  std::filesystem::path file() const { return dir / "quorvella.db"; }
};

// Rows go in at version 3, then the same connection is taken one step on, so whatever differs
// afterwards is the work of step 4 alone.
TEST_F(StepTest, Step4GivesEveryFilmAFirstSceneHoldingWhatWasMade) {
  auto c = migrate_to(file(), 3);
  exec(c, std::string(film_p1) + film_p2 + run_row("r1", "p2") + image_row("i1", "r1", "p2", 0));
  migrate_to(c, 4);
  // `rows` parts columns with | and rows with a comma. Both films get S01, but only p2, which had
  // a run, has the title "Earlier work"; p1's title is empty, hence nothing after its last bar.
  EXPECT_EQ(rows(c, "SELECT project_id, code, title FROM scenes ORDER BY project_id"),
            "p1|S01|,p2|S01|Earlier work");
  const std::string scene = rows(c, "SELECT id FROM scenes WHERE project_id = 'p2'");
  // 36 is the 4 characters of "scn_" plus 32 hex digits. The next check starts at offset 4 so that
  // the prefix isn't held to the hex alphabet.
  EXPECT_EQ(scene.size(), 36u);
  EXPECT_TRUE(scene.starts_with("scn_") && scene.find_first_not_of("0123456789abcdef", 4) == std::string::npos)
      << scene;
  // There is one run and one image, so the result is a bare id that can be compared directly with
  // the id of p2's scene.
  EXPECT_EQ(rows(c, "SELECT scene_id FROM runs"), scene);
  EXPECT_EQ(rows(c, "SELECT scene_id FROM images"), scene);
}

TEST_F(StepTest, Step5MakesTheKindFoldersAFilmLacksInAnyCase) {
  auto c = migrate_to(file(), 4);
  // p1 already has a scene called "characters" in small letters, while p2 has no scenes at all.
  // Both were inserted after step 4 had run, so neither film has an S01 here.
  exec(c, std::string(film_p1) + film_p2 +
              "INSERT INTO scenes (id, project_id, code, created_at, updated_at) "
              "VALUES ('s_chars', 'p1', 'characters', 'x', 'x');");
  migrate_to(c, 5);
  // The existing "characters" counts as the Characters folder, so no second one is made, and its
  // absence from this result shows that its kind stays 'scene'. The others keep positions 2 to 4
  // instead of closing the gap.
  EXPECT_EQ(rows(c, "SELECT code, kind, position FROM scenes WHERE project_id = 'p1' AND kind != 'scene' "
                    "ORDER BY position"),
            "Locations|location|2,Props|prop|3,Looks|look|4");
  EXPECT_EQ(rows(c, "SELECT group_concat(code) FROM (SELECT code FROM scenes WHERE project_id = 'p2' "
                    "AND kind != 'scene' ORDER BY position)"),
            "Characters,Locations,Props,Looks");
}

TEST_F(StepTest, Step6TurnsAssetsAndVariantsIntoFoldersKeepingTheirIds) {
  auto c = migrate_to(file(), 4);
  exec(c, std::string(film_p2) + run_row("r1", "p2"));
  // Step 5 has to run before the assets go in, because their folder_id is looked up from the
  // Characters folder that this step makes for p2.
  migrate_to(c, 5);
  for (int i = 1; i <= 4; ++i) exec(c, image_row("i" + std::to_string(i), "r1", "p2", i));
  // Four shapes of asset: Anna has one unnamed variant, Ben one named variant, Cleo an unnamed and
  // a named one, and Dora none. The a1/a2 and v1/v2 stamps tell whether a date came from the asset
  // or from the variant.
  exec(c, R"sql(
INSERT INTO assets (id, project_id, folder_id, name, created_at, updated_at)
SELECT x.id, 'p2', (SELECT id FROM scenes WHERE project_id = 'p2' AND code = 'Characters'), x.name, 'a1', 'a2'
FROM (SELECT 'aA' AS id, 'Anna' AS name UNION ALL SELECT 'aB', 'Ben' UNION ALL SELECT 'aC', 'Cleo'
      UNION ALL SELECT 'aD', 'Dora') x;
INSERT INTO asset_variants (id, asset_id, name, image_id, position, created_at, updated_at) VALUES
  ('vA', 'aA', '', 'i1', 0, 'v1', 'v2'),
  ('vB', 'aB', 'Red', 'i2', 0, 'v1', 'v2'),
  ('vC1', 'aC', '', 'i3', 0, 'v1', 'v2'),
  ('vC2', 'aC', 'Blue', 'i4', 1, 'v1', 'v2');
INSERT INTO conversations (id, project_id, claude_session_id, created_at) VALUES ('c1', 'p2', 'sess', '2024-01-01');
INSERT INTO messages (conversation_id, role, blocks_json, created_at) VALUES
  ('c1', 'user', '[]', '2024-01-03'), ('c1', 'assistant', '[]', '2024-01-02');
)sql");
  migrate_to(c, 6);
  const std::string chars = rows(c, "SELECT id FROM scenes WHERE project_id = 'p2' AND code = 'Characters'");
  // Anna's asset and its single unnamed variant become one folder: id vA and picture i1 from the
  // variant, name and date a1 from the asset. The rest keep their asset ids and have no locked
  // picture, which `rows` prints as "-".
  EXPECT_EQ(rows(c, "SELECT id, code, kind, position, IFNULL(parent_id, '-') = '" + chars +
                        "', locked_image_id, created_at FROM scenes WHERE kind IN ('asset', 'variant') "
                        "AND parent_id = '" + chars + "' ORDER BY code"),
            "vA|Anna|asset|0|1|i1|a1,aB|Ben|asset|0|1|-|a1,aC|Cleo|asset|0|1|-|a1,aD|Dora|asset|0|1|-|a1");
  // Ben's and Cleo's variants become children of their asset's folder. An empty name can't label a
  // folder of its own, so vC1 comes out as "Default"; Anna has no child since hers was merged.
  EXPECT_EQ(rows(c, "SELECT parent_id, id, code, position, locked_image_id, created_at FROM scenes "
                    "WHERE kind = 'variant' ORDER BY parent_id, position"),
            "aB|vB|Red|0|i2|v1,aC|vC1|Default|0|i3|v1,aC|vC2|Blue|1|i4|v1");
  EXPECT_FALSE(db::has_table(c, "assets").value());
  EXPECT_FALSE(db::has_table(c, "asset_variants").value());
  // updated_at is the latest message date, not that of the message inserted last: the user message
  // of 2024-01-03 went in before the one of 2024-01-02.
  EXPECT_EQ(rows(c, "SELECT id, kind, title, claude_session_id, created_at, updated_at FROM conversations"),
            "c1|chat||sess|2024-01-01|2024-01-03");
}

TEST_F(StepTest, Step8MovesWhatAnAssetWithVariantsHeldToItsFirstVariant) {
  auto c = migrate_to(file(), 7);
  // sX has three variants and sY none. The two at position 0 are inserted newest first, so taking
  // the first row found would give the wrong one. The UPDATEs come last because the row helpers
  // leave scene_id unset.
  exec(c, std::string(film_p2) + R"sql(
INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, position, parent_id) VALUES
  ('sX', 'p2', 'Xena', 'x', 'x', 'asset', 0, NULL),
  ('sX1', 'p2', 'Late', '2024-01-01', 'x', 'variant', 1, 'sX'),
  ('sX0b', 'p2', 'Second', '2024-01-02', 'x', 'variant', 0, 'sX'),
  ('sX0a', 'p2', 'First', '2024-01-01', 'x', 'variant', 0, 'sX'),
  ('sY', 'p2', 'Yuri', 'x', 'x', 'asset', 0, NULL);
INSERT INTO settings (key, value) VALUES ('active_scene:p2', 'sX'), ('active_scene:p9', 'sY'), ('other', 'sX');
)sql" + run_row("r1", "p2") + image_row("i1", "r1", "p2", 0) + image_row("i2", "r1", "p2", 1) +
              "UPDATE runs SET scene_id = 'sX'; UPDATE images SET scene_id = 'sX' WHERE id = 'i1';"
              "UPDATE images SET scene_id = 'sY' WHERE id = 'i2';");
  migrate_to(c, 8);
  // i1 moves to sX0a, which has a lower position than sX1 and an earlier date than sX0b. i2 stays,
  // as sY has no variant to take it.
  EXPECT_EQ(rows(c, "SELECT id, scene_id FROM images ORDER BY id"), "i1|sX0a,i2|sY");
  EXPECT_EQ(rows(c, "SELECT scene_id FROM runs"), "sX0a");
  // Only the active_scene: keys are followed. "other" holds the same text sX and must keep it,
  // since a plain setting may match an id by chance.
  EXPECT_EQ(rows(c, "SELECT key, value FROM settings ORDER BY key"),
            "active_scene:p2|sX0a,active_scene:p9|sY,other|sX");
}

TEST_F(StepTest, Step9RewritesStatusNotesInThePagesWords) {
  // `note` and `error` are SQL literals for `run_row`, while `expected` is plain text as `rows`
  // prints it, with "-" for NULL. The cases cover notes that are reworded, a passing note that is
  // cleared, notes of unknown wording that are kept, and missing notes worked out from status and
  // error.
  const struct {
    const char* status;
    const char* note;
    const char* error;
    const char* expected;
  } cases[] = {
      {"failed", "'Rate limited'", "NULL", "The model is busy (try again in a minute)"},
      {"running", "'Sending to fal'", "NULL", "Starting"},
      {"done", "'Download failed; images are paid for. Retry download'", "NULL",
       "The images were made but didn't arrive. Retry brings them in at no cost."},
      {"running", "'Downloading'", "NULL", "-"},
      {"failed", "'Downloading'", "'fal blocked it'", "The model wouldn't make this (try other words)"},
      {"cancelled", "'Replaced by run_2'", "NULL", "Cancelled before it started. Nothing was charged."},
      {"failed", "NULL", "'hit a Content Policy'", "The model wouldn't make this (try other words)"},
      {"failed", "NULL", "'fal rejected the request (403): no'", "Your fal key was refused. Check it in Settings."},
      {"failed", "NULL", "'timed out'", "Didn't work. Nothing was made; try again."},
      {"unknown", "NULL", "NULL", "This may already have been made and charged."},
      {"collect_failed", "NULL", "NULL", "The images were made but didn't arrive. Retry brings them in at no cost."},
      {"cancelled", "NULL", "NULL", "Cancelled. It may still be charged."},
      {"done", "'Something of its own'", "NULL", "Something of its own"},
      {"done", "NULL", "'fal blocked it'", "-"},
  };
  auto c = migrate_to(file(), 8);
  exec(c, film_p2);
  int n = 0;
  // Ids follow the order of the table, r0, r1 and so on, and the loop after the step counts again
  // from zero to find the same rows. A case inserted before the eighth shifts r7, which is named
  // below.
  for (const auto& k : cases) exec(c, run_row("r" + std::to_string(n++), "p2", k.status, k.note, k.error));
  migrate_to(c, 9);
  n = 0;
  for (const auto& k : cases) {
    EXPECT_EQ(rows(c, "SELECT status_note FROM runs WHERE id = 'r" + std::to_string(n++) + "'"), k.expected)
        << k.status << " " << k.note;
  }
  // r7 is the case whose request was rejected with 403. Going on to version 16 shows that a later
  // step rewords the sentence step 9 wrote.
  migrate_to(c, 16);
  EXPECT_EQ(rows(c, "SELECT status_note FROM runs WHERE id = 'r7'"), "Your key was refused. Check it in Settings.");
}

TEST_F(StepTest, Step9MakesOldReferencePicturesOneAddedBatchPerFilm) {
  auto c = migrate_to(file(), 8);
  // u1/u2 and u4/u5 share a hash within their pair. u6 and u7 are discussion uploads that differ
  // in in_project, u3 has no thumbnail, and u8 is a discussion upload of p1 with no project file.
  exec(c, std::string(film_p1) + film_p2 + R"sql(
INSERT INTO uploads (id, project_id, path, sha256, purpose, created_at, thumb_path, w, h) VALUES
  ('u1', 'p2', '/u/1.png', 'h1', 'reference', '2024-01-02', '/t/1.webp', 10, 20),
  ('u2', 'p2', '/u/2.png', 'h1', 'reference', '2024-01-01', '/t/2.webp', 10, 20),
  ('u4', 'p2', '/u/4.png', 'h2', 'reference', '2024-01-03', '/t/4.webp', 30, 40),
  ('u5', 'p2', '/u/5.png', 'h2', 'reference', '2024-01-03', '/t/5.webp', 30, 40),
  ('u6', 'p2', '/u/6.png', 'h3', 'discussion', '2024-01-04', '/t/6.webp', 50, 60),
  ('u7', 'p2', '/u/7.png', 'h4', 'discussion', '2024-01-05', '/t/7.webp', 50, 60),
  ('u3', 'p2', '/u/3.png', 'h5', 'reference', '2024-01-01', NULL, 10, 20),
  ('u8', 'p1', '/u/8.png', 'h6', 'discussion', '2024-01-01', '/t/8.webp', 10, 20);
INSERT INTO project_files (id, project_id, name, kind, path, bytes, sha256, in_project, upload_id, created_at) VALUES
  ('f6', 'p2', '6.png', 'image', '/f/6.png', 1, 'h3', 1, 'u6', 'x'),
  ('f7', 'p2', '7.png', 'image', '/f/7.png', 1, 'h4', 0, 'u7', 'x');
)sql");
  migrate_to(c, 9);
  // One run for p2 and none for p1. The count is 3, for u2, u4 and u6, and both dates are those of
  // the earliest picture, 2024-01-01.
  EXPECT_EQ(rows(c, "SELECT id, model_id, status, origin, source, added_from, created_at, updated_at, "
                    "IFNULL(scene_id, '-'), json_extract(settings_json, '$.count'), settings_json FROM runs"),
            "run_added_p2|added|done|user|added|computer|2024-01-01|2024-01-01|-|3|"
            R"({"prompt":"","model_id":"added","aspect":"auto","count":3,"references":[]})");
  // Of the equal hashes the older upload is taken, u2 over u1; u4 and u5 tie on date and u4 is
  // taken. u6 comes in through its project file, u7 doesn't, and idx follows the dates.
  EXPECT_EQ(rows(c, "SELECT id, run_id, idx, path, thumb_path, w, h, hash, liked, created_at FROM images ORDER BY idx"),
            "img_u2|run_added_p2|0|/u/2.png|/t/2.webp|10|20|h1|0|2024-01-01,"
            "img_u4|run_added_p2|1|/u/4.png|/t/4.webp|30|40|h2|0|2024-01-03,"
            "img_u6|run_added_p2|2|/u/6.png|/t/6.webp|50|60|h3|0|2024-01-04");
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM uploads"), "8");  // the uploads stay
  EXPECT_FALSE(db::has_table(c, "legacy_pictures").value());
}

// The child runs the migration until the commit of `stop_at`, tells the parent, and waits to be
// killed there: everything of that step is written but not committed.
TEST_F(StepTest, AnUpgradeKilledInsideAStepResumesFromTheLastCommittedStep) {
  {
    // The scope closes this connection before the fork, because an SQLite connection must not be
    // carried into a child process.
    auto c = migrate_to(file(), 3);
    exec(c, std::string(film_p1) + film_p2 + run_row("r1", "p2"));
  }
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves only through `_exit`, which skips destructors and GoogleTest's own ending,
    // so it can't clean up the directory the parent still uses. Code 2 means that the database
    // couldn't be set up.
    close(pipe_fds[0]);
    auto c = db::Connection::open(file(), db::OpenFlags::read_write_create);
    if (!c || !c.value().exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;")) _exit(2);
    int commits = 0;
    c.value().commit_hook([&] {
      // From version 3 the first commit is step 4's and the second step 5's. Returning false lets
      // the first one through; the second never returns, as `pause` is called again after any
      // signal that is handled.
      if (++commits == 2) {  // step 5's commit
        char go = 'k';
        (void)!write(pipe_fds[1], &go, 1);
        for (;;) pause();
      }
      return false;
    });
    (void)db::migrate(c.value());
    // Reached only if the hook never stopped the child. The pipe then closes without a byte, so
    // the parent's `read` gives 0 and the test fails.
    _exit(3);
  }
  // The parent must drop its own write end, or `read` would wait forever when the child ends
  // without writing.
  close(pipe_fds[1]);
  char got = 0;
  ASSERT_EQ(read(pipe_fds[0], &got, 1), 1);
  close(pipe_fds[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  {
    auto c = db::Connection::open(file(), db::OpenFlags::read_write_create).value();
    // Step 4 was committed and stays; step 5 had written its changes but they are gone, version
    // number and `kind` column included. The two scenes are the S01 of each film.
    EXPECT_EQ(db::user_version(c).value(), 4);
    EXPECT_FALSE(db::has_column(c, "scenes", "kind").value());
    EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM scenes"), "2");
  }
  auto opened = quorvella_core::open::open_account(file());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto r = opened.value().read();
  EXPECT_EQ(db::user_version(*r).value(), db::current_version());
  // Five per film: the S01 from step 4 and the four kind folders from step 5, so the resumed
  // upgrade neither repeated step 4 nor skipped step 5.
  EXPECT_EQ(rows(*r, "SELECT project_id, COUNT(*) FROM scenes GROUP BY project_id ORDER BY project_id"), "p1|5,p2|5");
}

}  // namespace

namespace {

// A database whose step-37 column came another way only records that step, goes on to every
// later one and ends at the current version.
TEST_F(StepTest, AStepTakenAsDoneStillEndsAtTheCurrentVersion) {
  {
    auto c = migrate_to(file(), 36);
    // SQLite refuses to add a column that exists, so step 37 can't simply run its own ALTER TABLE
    // on this database.
    exec(c, "ALTER TABLE canvas_nodes ADD COLUMN approved_image_id TEXT");
  }
  {
    auto c = db::Connection::open(file(), db::OpenFlags::read_write_create).value();
    auto r = db::migrate(c);
    ASSERT_TRUE(r) << r.error().to_string();
    // Compared with `current_version()` rather than a number, so the test still holds when steps
    // are added after 37.
    EXPECT_EQ(db::user_version(c).value(), db::current_version());
  }
  auto opened = quorvella_core::open::open_account(file());
  ASSERT_TRUE(opened) << opened.error().to_string();
}

}  // namespace
