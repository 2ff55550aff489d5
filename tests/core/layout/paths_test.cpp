// The path views and the relative path of a new document.
#include "core/layout/paths.hpp"

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
namespace layout = quorvella_core::layout;
using quorvella_test::exec;
using quorvella_test::rows;

// Each test gets its own database with film p in /f and two runs. Rows are enough, because the
// views compose paths as text and nothing under /f has to exist.
class PathViews : public ::testing::Test {
 protected:
  void SetUp() override {
    exec(*db_.conn(), R"sql(
INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('p', 'Film', 'film', '/f', '/f/c.md', 'x');
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at)
  VALUES ('r1', 'p', 'm', '', '{}', 'done', 'user', 'x', 'x'), ('r2', 'p', 'm', '', '{}', 'done', 'user', 'x', 'x');
)sql");
  }
  // Gives the result as one line: | between columns, a comma between rows, - for NULL and nothing
  // for an empty string. So i_upper|| has two empty paths, while i_gone|-| starts with a NULL one.
  std::string read(const std::string& sql) { return rows(*db_.conn(), sql); }

  // Declared before db_, so the folder is there when the database opens and goes after it is
  // closed.
  quorvella_test::TempDir dir;
  db::Db db_ = quorvella_test::open_db(dir / "quorvella.db");
};

TEST_F(PathViews, PicturesAndUploadsReadTheirPathsFromTheirParts) {
  exec(*db_.conn(), R"sql(
INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, created_at) VALUES
  ('i_plain', 'r1', 'p', 0, 1, 1, 'ab12', 'png', 0, 'x'),
  ('i_upload', 'r1', 'p', 1, 1, 1, 'ab12', 'png', 1, 'x'),
  ('i_upper', 'r1', 'p', 2, 1, 1, 'AB12', 'png', 0, 'x'),
  ('i_kept', 'r1', 'p', 3, 1, 1, 'AB12', 'png', 0, 'x'),
  ('i_gone', 'r1', 'p', 4, 1, 1, 'cd34', 'png', 0, 'x'),
  ('i_noext', 'r1', 'p', 5, 1, 1, 'cd34', '', 0, 'x');
INSERT INTO uploads (id, project_id, sha256, purpose, ext, has_thumb, created_at) VALUES
  ('u_thumb', 'p', 'cc', 'reference', 'jpg', 1, 'x'),
  ('u_none', 'p', 'dd', 'discussion', 'gif', 0, 'x');
INSERT INTO legacy_paths (tbl, row_id, col, path) VALUES
  ('images', 'i_kept', 'path', '/old/AB12.png'), ('images', 'i_kept', 'thumb_path', '/old/AB12.webp'),
  ('images', 'i_gone', 'path', NULL), ('uploads', 'u_none', 'thumb_path', '/old/dd.webp');
)sql");
  // A legacy row wins over the composed path even when its path is NULL, as for i_gone. Without
  // one, the upper-case hash of i_upper yields empty paths. i_noext loses just its path, as a
  // thumbnail's name needs the hash but not the extension.
  EXPECT_EQ(read("SELECT id, path, thumb_path FROM images_here ORDER BY idx"),
            "i_plain|/f/images/ab12.png|/f/thumbs/ab12.webp,i_upload|/f/uploads/ab12.png|/f/thumbs/ab12.webp,"
            "i_upper||,i_kept|/old/AB12.png|/old/AB12.webp,i_gone|-|/f/thumbs/cd34.webp,"
            "i_noext||/f/thumbs/cd34.webp");
  EXPECT_EQ(read("SELECT id, path, thumb_path FROM uploads_here ORDER BY id"),
            "u_none|/f/uploads/dd.gif|/old/dd.webp,u_thumb|/f/uploads/cc.jpg|/f/thumbs/cc.webp");
  exec(*db_.conn(), "DELETE FROM legacy_paths WHERE tbl = 'uploads'");
  // With its legacy row gone, u_none falls back to its has_thumb of 0, which gives NULL rather
  // than a composed path.
  EXPECT_EQ(read("SELECT thumb_path FROM uploads_here WHERE id = 'u_none'"), "-");
  // The joins must neither drop nor double a picture, and rowid must be the table's own.
  EXPECT_EQ(read("SELECT COUNT(*) FROM images_here WHERE rowid IN (SELECT rowid FROM images)"), "6");
}

TEST_F(PathViews, VideosAndDocuments) {
  exec(*db_.conn(), R"sql(
INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, playable, bytes, hash, ext,
                    created_at) VALUES
  ('v_ok', 'r1', 'p', 1, 1, 1, 1, 1, 1, 1, 1, 'aa', 'mp4', 'x'),
  ('v_dead', 'r2', 'p', 2, 1, 1, 1, 1, 1, 0, 1, 'bb', 'mov', 'x');
INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_text_path, rel_thumb_path, bytes, sha256,
                           created_at, deleted_at) VALUES
  ('f_in', 'p', 'x.pdf', 'pdf', 'files/x.pdf', 'files/x.txt', NULL, 1, 'e', 'x', NULL),
  ('f_bare', 'p', 'y.pdf', 'pdf', 'files/y.pdf', NULL, NULL, 1, 'e', 'x', NULL),
  ('f_up', 'p', 'z.pdf', 'pdf', '../z.pdf', 'a/../../t.txt', '/abs.webp', 1, 'e', 'x', NULL),
  ('f_kept', 'p', 'w.pdf', 'pdf', '', NULL, NULL, 1, 'e', 'x', NULL),
  ('f_marked', 'p', 'm.pdf', 'pdf', 'files/m.pdf', NULL, NULL, 1, 'e', 'x', 'then');
INSERT INTO legacy_paths (tbl, row_id, col, path) VALUES ('project_files', 'f_kept', 'path', '/elsewhere/w.pdf');
)sql");
  // v_dead has playable 0: its file path stays, but poster and strip are NULL.
  EXPECT_EQ(read("SELECT id, path, poster_path, strip_path FROM videos_here ORDER BY seq"),
            "v_ok|/f/videos/aa.mp4|/f/posters/aa.webp|/f/strips/aa.webp,v_dead|/f/videos/bb.mov|-|-");
  // f_marked has a deleted_at and is left out. For f_up the paths that climb out or start at the
  // root are rejected: path reads as empty, the other two as NULL. f_kept has an empty rel_path
  // and gets its path from its legacy row.
  EXPECT_EQ(read("SELECT id, path, text_path, thumb_path FROM project_files_here ORDER BY id"),
            "f_bare|/f/files/y.pdf|-|-,f_in|/f/files/x.pdf|/f/files/x.txt|-,f_kept|/elsewhere/w.pdf|-|-,"
            "f_up||-|-");
  EXPECT_EQ(read("SELECT rowid FROM project_files_here WHERE id = 'f_in'"),
            read("SELECT rowid FROM project_files WHERE id = 'f_in'"));
}

TEST(PathViewText, IsTheComposedTemplate) {
  const auto& views = layout::views::SQL();
  // The order counts: the install test below picks videos_here by its index 2.
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].first, "images_here");
  EXPECT_EQ(views[1].first, "uploads_here");
  EXPECT_EQ(views[2].first, "videos_here");
  EXPECT_EQ(views[3].first, "project_files_here");
  // ltrim strips leading hex digits, so ab12 leaves nothing and passes, while AB12 is left whole
  // and fails. The join is tested by row_id, not path, which is what lets a legacy row with a NULL
  // path count.
  EXPECT_EQ(
      views[0].second,
      "CREATE VIEW images_here AS SELECT i.*, i.rowid AS rowid, "
      "CASE WHEN lp.row_id IS NOT NULL THEN lp.path "
      "WHEN (i.hash != '' AND ltrim(i.hash, '0123456789abcdef') = '') AND "
      "(length(i.ext) BETWEEN 1 AND 5 AND NOT i.ext GLOB '*[^a-z0-9]*') "
      "THEN p.dir || CASE WHEN i.in_uploads THEN '/uploads/' ELSE '/images/' END || i.hash || '.' || i.ext "
      "ELSE '' END AS path, "
      "CASE WHEN lt.row_id IS NOT NULL THEN lt.path WHEN (i.hash != '' AND ltrim(i.hash, '0123456789abcdef') = '') "
      "THEN p.dir || '/thumbs/' || i.hash || '.webp' ELSE '' END AS thumb_path "
      "FROM images i JOIN projects p ON p.id = i.project_id "
      "LEFT JOIN legacy_paths lp ON lp.tbl = 'images' AND lp.row_id = i.id AND lp.col = 'path' "
      "LEFT JOIN legacy_paths lt ON lt.tbl = 'images' AND lt.row_id = i.id AND lt.col = 'thumb_path'");
  EXPECT_TRUE(views[3].second.starts_with("CREATE VIEW project_files_here AS SELECT f.*, CASE WHEN lp.row_id"));
  EXPECT_NE(views[3].second.find(" FROM live_project_files f JOIN projects p ON p.id = f.project_id LEFT JOIN"),
            std::string::npos);
}

TEST(PathViewInstall, RunsNoDdlWhenTheTextsMatchAndRemakesADifferentOne) {
  quorvella_test::TempDir dir;
  const db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  const auto w = d.conn();
  // SQLite changes schema_version with each schema change, so an equal value before and after
  // shows that no view was dropped or made.
  const auto cookie = [&] { return w->query_value<std::int64_t>("PRAGMA schema_version").value(); };
  const std::int64_t before = cookie();
  ASSERT_TRUE(w->atomic([](db::Tx& tx) { return layout::install_views(tx.connection()); }));
  EXPECT_EQ(cookie(), before);

  // Same name, different text: installing must notice the changed SQL and not just that the view
  // exists.
  exec(*w, "DROP VIEW videos_here; CREATE VIEW videos_here AS SELECT * FROM videos;");
  ASSERT_TRUE(w->atomic([](db::Tx& tx) { return layout::install_views(tx.connection()); }));
  EXPECT_EQ(rows(*w, "SELECT sql FROM sqlite_master WHERE name = 'videos_here'"), layout::views::SQL()[2].second);

  ASSERT_TRUE(layout::drop_views(*w));
  // An underscore is a wildcard in LIKE, hence the escapes. The nine live_ entries must survive
  // the drop.
  EXPECT_EQ(rows(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%\\_here' ESCAPE '\\'"), "0");
  EXPECT_EQ(rows(*w, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'live\\_%' ESCAPE '\\'"), "9");
}

TEST(Relative, APathInsideTheFilmFolderAndTheOnesThatAreNot) {
  const std::filesystem::path film = "/films/a";
  // Repeated slashes and . parts are resolved, and a byte that isn't valid UTF-8 becomes U+FFFD,
  // here EF BF BD.
  const std::vector<std::pair<std::string, std::string>> inside = {
      {"/films/a/files/x.pdf", "files/x.pdf"},
      {"/films/a/x.pdf", "x.pdf"},
      {"/films//a/./files/x.pdf", "files/x.pdf"},
      {"/films/a/files/caf\xff.pdf", "files/caf\xEF\xBF\xBD.pdf"},
  };
  for (const auto& [file, want] : inside) {
    auto r = layout::relative(file, film);
    ASSERT_TRUE(r) << file << ": " << r.error().to_string();
    EXPECT_EQ(r.value(), want) << file;
  }
  EXPECT_EQ(layout::relative("/films/a/files/x.pdf", "/films/a/").value(), "files/x.pdf");

  // /films/ab/x shares the text prefix /films/a but not the folder, so a plain prefix test would
  // be wrong. A .. is refused even where it would end up inside, as in /films/a/files/../x, and so
  // is the film folder itself.
  for (const std::string file :
       {"/films/a", "/films/a/", "/films/ab/x", "/other/x", "/films/a/../b", "/films/a/files/../x", "files/x.pdf",
        "/films"}) {
    auto r = layout::relative(file, film);
    ASSERT_FALSE(r) << file << " gave " << r.value();
    EXPECT_EQ(r.error().kind(), quorvella_core::Error::Kind::Other);
    EXPECT_EQ(r.error().to_string(), "That file isn't inside the film's folder.") << file;
  }
}

}  // namespace
