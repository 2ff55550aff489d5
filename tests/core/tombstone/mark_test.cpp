// Marking a folder: one stamp on the folder, its variants, their canvases, nodes and notes;
// and clearing exactly that stamp again.
#include "core/tombstone/mark.hpp"

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/db/tx.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
using quorvella_core::Result;
using quorvella_test::exec;
using quorvella_test::rows;

// Folder a (an asset) has variants v1 and v2 (v2 deleted earlier with its canvas, node and
// note) and a nested folder n; folder b is elsewhere; folder e has no canvases. Each folder
// but e has one canvas with one node and one note.
constexpr const char* film = R"sql(
INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('p', 'Film', 'film', '/f', '/f/c.md', 'x');
INSERT INTO scenes (id, project_id, code, kind, parent_id, created_at, updated_at) VALUES
  ('a', 'p', 'Ann', 'asset', NULL, 'x', 'x'),
  ('v1', 'p', 'Red', 'variant', 'a', 'x', 'x'),
  ('v2', 'p', 'Blue', 'variant', 'a', 'x', 'x'),
  ('n', 'p', 'N1', 'scene', 'a', 'x', 'x'),
  ('b', 'p', 'B1', 'scene', NULL, 'x', 'x'),
  ('e', 'p', 'E1', 'scene', NULL, 'x', 'x');
INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at)
  SELECT 'c_' || id, 'p', id, 'x', 'x' FROM scenes WHERE id != 'e';
INSERT INTO canvas_nodes (id, canvas_id, kind, created_at, updated_at)
  SELECT 'k_' || scene_id, id, 'group', 'x', 'x' FROM canvases;
INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at)
  SELECT 'o_' || scene_id, 'p', id, 0, 0, 'hi', 'me', 'x', 'x' FROM canvases;
UPDATE scenes SET deleted_at = 'old' WHERE id = 'v2';
UPDATE canvases SET deleted_at = 'old' WHERE id = 'c_v2';
UPDATE canvas_nodes SET deleted_at = 'old' WHERE id = 'k_v2';
UPDATE notes SET deleted_at = 'old' WHERE id = 'o_v2';
-- Every mark from here on, in the order it is made.
CREATE TEMP TABLE marks (n INTEGER PRIMARY KEY, tbl TEXT, id TEXT);
CREATE TEMP TRIGGER mark_notes AFTER UPDATE OF deleted_at ON main.notes
  BEGIN INSERT INTO marks (tbl, id) VALUES ('notes', new.id); END;
CREATE TEMP TRIGGER mark_nodes AFTER UPDATE OF deleted_at ON main.canvas_nodes
  BEGIN INSERT INTO marks (tbl, id) VALUES ('canvas_nodes', new.id); END;
CREATE TEMP TRIGGER mark_canvases AFTER UPDATE OF deleted_at ON main.canvases
  BEGIN INSERT INTO marks (tbl, id) VALUES ('canvases', new.id); END;
CREATE TEMP TRIGGER mark_scenes AFTER UPDATE OF deleted_at ON main.scenes
  BEGIN INSERT INTO marks (tbl, id) VALUES ('scenes', new.id); END;
)sql";

// Runs marking and unmarking on a seeded film and checks both the stamps left on the rows and the
// order in which they were written. That order comes from the temporary triggers, which log a row
// for each update of deleted_at.
class MarkFolder : public ::testing::Test {
 protected:
  // The triggers are created after v2 and its contents were stamped 'old', so the log starts
  // empty. Ids follow the scene: for v1 the canvas is c_v1, the node k_v1 and the note o_v1.
  void SetUp() override { exec(*db_.conn(), film); }
  Result<void> mark(const std::string& folder, const std::string& stamp) {
    return db_.atomic([&](db::Tx& tx) { return quorvella_core::tombstone::mark_folder(tx, folder, stamp); });
  }
  // Temporary tables and triggers belong to the connection that made them, so the log has to be
  // read on the writer and not on a reader.
  std::string marks() { return rows(*db_.conn(), "SELECT tbl || ':' || id FROM marks ORDER BY n"); }
  std::string stamps(const std::string& table) {
    return rows(*db_.conn(), "SELECT id, IFNULL(deleted_at, '-') FROM " + table + " /*all*/ ORDER BY id");
  }

  // The folder is declared before the database, so it exists when the file is opened and outlives
  // the open database.
  quorvella_test::TempDir dir;
  db::Db db_ = quorvella_test::open_db(dir / "quorvella.db");
};

// The contents are stamped before the folder that holds them. The nested folder n has a as its
// parent too, but it is a scene and not a variant, so it and its canvas stay unmarked.
TEST_F(MarkFolder, StampsNotesNodesCanvasesThenTheFolderAndItsVariantsLeavingEarlierMarks) {
  ASSERT_TRUE(mark("a", "new"));
  EXPECT_EQ(marks(), "notes:o_a,notes:o_v1,canvas_nodes:k_a,canvas_nodes:k_v1,canvases:c_a,canvases:c_v1,"
                     "scenes:a,scenes:v1");
  EXPECT_EQ(stamps("scenes"), "a|new,b|-,e|-,n|-,v1|new,v2|old");
  EXPECT_EQ(stamps("canvases"), "c_a|new,c_b|-,c_n|-,c_v1|new,c_v2|old");
  EXPECT_EQ(stamps("canvas_nodes"), "k_a|new,k_b|-,k_n|-,k_v1|new,k_v2|old");
  EXPECT_EQ(stamps("notes"), "o_a|new,o_b|-,o_n|-,o_v1|new,o_v2|old");

  // Marking again changes nothing: every row it reaches is marked.
  ASSERT_TRUE(mark("a", "later"));
  EXPECT_EQ(stamps("scenes"), "a|new,b|-,e|-,n|-,v1|new,v2|old");
  // The triggers fire even when an update writes the value already there. A log still at eight
  // rows, two for each of the four tables, shows that the second call updated no row at all.
  EXPECT_EQ(rows(*db_.conn(), "SELECT COUNT(*) FROM marks"), "8");
}

TEST_F(MarkFolder, AFolderWithoutCanvasesChangesOnlyItsOwnRow) {
  ASSERT_TRUE(mark("e", "new"));
  EXPECT_EQ(marks(), "scenes:e");
}

// Marking succeeds here, and the error comes afterwards from the caller. The returned error rolls
// back the whole unit, including the temporary log, so both the stamps and the record of them are
// gone.
TEST_F(MarkFolder, TheCallersUnitDecidesWhetherTheMarksStay) {
  auto r = db_.atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(quorvella_core::tombstone::mark_folder(tx, "a", "new"));
    return quorvella_core::Error::other("later failure");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(stamps("scenes"), "a|-,b|-,e|-,n|-,v1|-,v2|old");
  EXPECT_EQ(marks(), "");
}

TEST_F(MarkFolder, UnmarkingClearsOnlyItsOwnStampFolderFirst) {
  ASSERT_TRUE(mark("a", "new"));
  // Clears the log of the eight marks just made, so that what follows is the order of unmarking
  // alone. It runs the other way round, from the folder down to its notes.
  exec(*db_.conn(), "DELETE FROM marks");
  ASSERT_TRUE(db_.atomic([&](db::Tx& tx) { return quorvella_core::tombstone::unmark_folder(tx, "a", "new"); }));
  EXPECT_EQ(marks(), "scenes:a,scenes:v1,canvases:c_a,canvases:c_v1,canvas_nodes:k_a,canvas_nodes:k_v1,"
                     "notes:o_a,notes:o_v1");
  // What an earlier delete took stays in the Trash.
  EXPECT_EQ(stamps("scenes"), "a|-,b|-,e|-,n|-,v1|-,v2|old");
  EXPECT_EQ(stamps("canvases"), "c_a|-,c_b|-,c_n|-,c_v1|-,c_v2|old");
  EXPECT_EQ(stamps("canvas_nodes"), "k_a|-,k_b|-,k_n|-,k_v1|-,k_v2|old");
  EXPECT_EQ(stamps("notes"), "o_a|-,o_b|-,o_n|-,o_v1|-,o_v2|old");
}

}  // namespace
