// The "live_" views: made at every open only where their text differs, dropped before
// migrating, and hiding marked rows.
#include "core/open/open.hpp"
#include "core/tombstone/views.hpp"

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/layout/paths.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
using quorvella_test::exec;
using quorvella_test::rows;

constexpr const char* live_names =
    "live_canvas_nodes,live_canvases,live_chat_steps,live_chat_turns,live_conversations,live_messages,live_notes,"
    "live_project_files,live_scenes";

std::string views_in(const db::Connection& c) {
  return rows(c, "SELECT name, sql FROM sqlite_master WHERE type = 'view' ORDER BY name");
}

std::int64_t schema_version(const db::Connection& c) {
  return c.query_value<std::int64_t>("PRAGMA schema_version").value();
}

TEST(LiveViews, AnOpenRemakesOnlyTheViewsWhoseTextDiffers) {
  quorvella_test::TempDir dir;
  const fs::path file = dir / "quorvella.db";
  { ASSERT_TRUE(quorvella_core::open::open_account(file)); }
  auto c = db::Connection::open(file, db::OpenFlags::read_write_create).value();
  EXPECT_EQ(rows(c, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                    "WHERE type = 'view' AND name LIKE 'live\\_%' ESCAPE '\\' ORDER BY name)"),
            live_names);
  EXPECT_EQ(rows(c, "SELECT sql FROM sqlite_master WHERE name = 'live_chat_turns'"),
            "CREATE VIEW live_chat_turns AS SELECT *, rowid AS rowid FROM chat_turns WHERE deleted_at IS NULL");

  // Unchanged: no DDL at all, so the schema cookie stays.
  const std::string before = views_in(c);
  const std::int64_t cookie = schema_version(c);
  { ASSERT_TRUE(quorvella_core::open::open_account(file)); }
  EXPECT_EQ(schema_version(c), cookie);
  EXPECT_EQ(views_in(c), before);

  // A stale text is replaced; a view of another name survives the install.
  exec(c, "DROP VIEW live_notes; CREATE VIEW live_notes AS SELECT * FROM notes;"
          "CREATE VIEW live_x AS SELECT 1 AS one;");
  {
    auto again = quorvella_core::open::open_account(file);
    ASSERT_TRUE(again) << again.error().to_string();
  }
  EXPECT_EQ(rows(c, "SELECT sql FROM sqlite_master WHERE name = 'live_notes'"),
            "CREATE VIEW live_notes AS SELECT *, rowid AS rowid FROM notes WHERE deleted_at IS NULL");
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'live_x'"), "1");

  // drop_views takes every live_ view, and only those.
  ASSERT_TRUE(quorvella_core::tombstone::drop_views(c));
  EXPECT_EQ(rows(c, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'view' "
                    "ORDER BY name)"),
            "images_here,project_files_here,uploads_here,videos_here");
}

TEST(LiveViews, AnUpgradeDropsOldViewsBeforeTheStepsAndMakesThemAfter) {
  quorvella_test::TempDir dir;
  const fs::path file = dir / "quorvella.db";
  {
    auto c = quorvella_test::migrate_to(file, 36);
    // Views an earlier program left: one live view with an older text and one it no longer has.
    exec(c, "CREATE VIEW live_notes AS SELECT id FROM notes; CREATE VIEW live_x AS SELECT 1 AS one;"
            "CREATE VIEW images_here AS SELECT id FROM images;");
  }
  const db::Db d = quorvella_test::open_db(file);
  const auto w = d.conn();
  EXPECT_EQ(rows(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'live_x'"), "0");
  // The remade view reads every column of the table as it is now, and the rowid last.
  EXPECT_EQ(rows(*w, "SELECT group_concat(name) FROM pragma_table_info('live_notes')"),
            rows(*w, "SELECT group_concat(name) FROM pragma_table_info('notes')") + ",rowid");
  const auto& images_here = quorvella_core::layout::views::SQL().front();
  EXPECT_EQ(rows(*w, "SELECT sql FROM sqlite_master WHERE name = 'images_here'"), images_here.second);
}

TEST(LiveViews, MarkedRowsAreHiddenAndTheRowidIsKept) {
  quorvella_test::TempDir dir;
  const db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  const auto w = d.conn();
  exec(*w, R"sql(
INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('p', 'Film', 'film', '/f', '/f/c.md', 'x');
INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('s1', 'p', 'A', 'x', 'x'), ('s2', 'p', 'B', 'x', 'x');
UPDATE scenes SET deleted_at = 'then' WHERE id = 's1';
)sql");
  EXPECT_EQ(rows(*w, "SELECT id, rowid FROM live_scenes"), rows(*w, "SELECT id, rowid FROM scenes WHERE id = 's2'"));
  EXPECT_EQ(rows(*w, "SELECT COUNT(*) FROM scenes /*all*/"), "2");
}

}  // namespace
