#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/bring/files/legacy.hpp"
#include "core/bring/files/missing.hpp"
#include "core/db/tx.hpp"
#include "core/sync/context.hpp"
#include "tests/core/bring/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_test::read_file;
using quorvella_test::bring::put;
namespace files = quorvella_core::bring::files;
using quorvella_core::Result;
namespace db = quorvella_core::db;

const std::string h1(64, 'a');
const std::string h2(64, 'b');
const std::string h3(64, 'c');

// A film in a real folder, a run for its pictures and a bring-in row.
struct Films : quorvella_test::bring::Fixture {
  fs::path folder = dir / "films" / "f";
  Films() {
    fs::create_directories(folder);
    seed("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_f', 'F', 'f', '" +
         folder.string() + "', '', 't0')");
    run("run_f", "prj_f", "done");
    seed(
        "INSERT INTO bring_ins (project_id, account_id, claim_id, started_at) VALUES ('prj_f', 'usr_a', 'clm_1', "
        "'t0')");
  }
  void image(const std::string& id, const std::string& hash, const std::string& ext = "png", int idx = 0) const {
    seed("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, created_at) VALUES ('" + id +
         "', 'run_f', 'prj_f', " + std::to_string(idx) + ", 1, 1, '" + hash + "', '" + ext + "', 't0')");
  }
  void legacy(const std::string& tbl, const std::string& row, const std::string& col, const std::string& path) const {
    seed("INSERT INTO legacy_paths (tbl, row_id, col, path) VALUES ('" + tbl + "', '" + row + "', '" + col + "', " +
         (path == "NULL" ? path : "'" + path + "'") + ")");
  }
  Result<std::int64_t> adopt() const {
    return db.atomic([&](db::Tx& tx) -> Result<std::int64_t> {
      BOOST_OUTCOME_TRY(quorvella_core::sync::begin(tx.connection(), quorvella_core::sync::system));
      return files::adopt_legacy(tx.connection(), "prj_f", folder);
    });
  }
};

// Each legacy file lands where the row's parts lead, else in the folder's legacy area named by
// its hash (or row and column) with the extension the paths accept; the gone and the NULL ones
// only lose their row.
TEST(BringLegacy, FilesComeIntoTheNewFolder) {
  Films f;
  const fs::path outside = f.dir / "outside";
  put(outside / "one.png", "one");
  put(outside / "two.JPG", "two");
  put(outside / "three.tiffxyz", "three");
  put(outside / "four", "four");
  put(outside / "doc.txt", "text of the doc");
  put(outside / "up.bin", "upload");
  put(f.folder / "images" / (h2 + ".png"), "already here");
  put(outside / "already.png", "other bytes");

  f.image("img_1", h1);            // valid parts: the view's own path
  f.image("img_2", "", "jpg", 1);  // empty hash
  f.image("img_3", "", "png", 2);  // long extension
  f.image("img_4", "", "png", 3);  // none
  f.image("img_5", h2, "png", 4);  // the copy brought it already
  f.image("img_6", h3, "png", 5);  // legacy path NULL
  f.image("img_7", h3, "png", 6);  // legacy file gone
  f.seed("INSERT INTO uploads (id, project_id, sha256, purpose, ext, created_at) VALUES ('upl_1', 'prj_f', '" + h3 +
         "', 'reference', '', 't0')");
  f.seed(
      "INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_text_path, bytes, sha256, created_at) "
      "VALUES ('pf_1', 'prj_f', 'doc', 'pdf', 'files/doc.pdf', '', 1, 'x', 't0')");
  f.legacy("images", "img_1", "path", (outside / "one.png").string());
  f.legacy("images", "img_2", "path", (outside / "two.JPG").string());
  f.legacy("images", "img_3", "path", (outside / "three.tiffxyz").string());
  f.legacy("images", "img_4", "path", (outside / "four").string());
  f.legacy("images", "img_5", "path", (outside / "already.png").string());
  f.legacy("images", "img_6", "path", "NULL");
  f.legacy("images", "img_7", "path", (outside / "gone.png").string());
  f.legacy("uploads", "upl_1", "path", (outside / "up.bin").string());
  f.legacy("project_files", "pf_1", "text_path", (outside / "doc.txt").string());

  auto n = f.adopt();
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n.value(), 6);
  EXPECT_EQ(read_file(f.folder / "images" / (h1 + ".png")), "one");
  EXPECT_EQ(read_file(f.folder / "images" / (h2 + ".png")), "already here");
  const fs::path area = f.folder / "legacy";
  EXPECT_EQ(read_file(area / "images" / "img_2-path.jpg"), "two");
  EXPECT_EQ(read_file(area / "images" / "img_3-path.bin"), "three");
  EXPECT_EQ(read_file(area / "images" / "img_4-path.bin"), "four");
  EXPECT_EQ(read_file(area / "uploads" / (h3 + ".bin")), "upload");
  const std::string rel = "files/pf_1-text_path-doc.txt";
  EXPECT_EQ(read_file(f.folder / rel), "text of the doc");
  EXPECT_EQ(f.text("SELECT rel_text_path FROM project_files WHERE id = 'pf_1'"), rel);
  EXPECT_EQ(f.text("SELECT group_concat(row_id || ' ' || path, '\n') FROM (SELECT * FROM legacy_paths ORDER BY "
                   "tbl, row_id)"),
            "img_2 " + (area / "images" / "img_2-path.jpg").string() + "\nimg_3 " +
                (area / "images" / "img_3-path.bin").string() + "\nimg_4 " +
                (area / "images" / "img_4-path.bin").string() + "\nupl_1 " +
                (area / "uploads" / (h3 + ".bin")).string());
  // The views now lead to the adopted files.
  EXPECT_EQ(f.text("SELECT path FROM images_here WHERE id = 'img_2'"), (area / "images" / "img_2-path.jpg").string());
}

// A failing adoption rolls back every legacy row; what it copied is found in place next time.
TEST(BringLegacy, AFailureKeepsTheRowsAndTheRerunFindsTheCopies) {
  Films f;
  put(f.dir / "outside" / "one.png", "one");
  f.image("img_1", h1);
  f.legacy("images", "img_1", "path", (f.dir / "outside" / "one.png").string());
  auto failed = f.db.atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(files::adopt_legacy(tx.connection(), "prj_f", f.folder));
    return quorvella_core::Error::other("later step");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(f.text("SELECT count(*) FROM legacy_paths"), "1");
  auto again = f.adopt();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), 0);
  EXPECT_EQ(f.text("SELECT count(*) FROM legacy_paths"), "0");
}

// One hash missing from three tables is one gap; a film whose files are there has none.
TEST(BringMissing, GapsAreHashesWithoutAFile) {
  Films f;
  f.image("img_1", h1);
  f.image("img_2", h2, "png", 1);
  f.image("img_3", "", "png", 2);
  put(f.folder / "images" / (h2 + ".png"), "here");
  f.seed("INSERT INTO uploads (id, project_id, sha256, purpose, ext, created_at) VALUES ('upl_1', 'prj_f', '" + h1 +
         "', 'reference', 'png', 't0')");
  f.seed(
      "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, "
      "created_at) VALUES ('vid_1', 'run_f', 'prj_f', 0, 1, 1, 1, 1, 1, 1, '" +
      h1 + "', 't0')");
  auto n = files::missing(f.db, "prj_f");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n.value(), 1);
  EXPECT_EQ(f.text("SELECT group_concat(hash) FROM bring_missing WHERE project_id = 'prj_f'"), h1);
  EXPECT_EQ(f.text("SELECT missing FROM bring_ins"), "1");
  // Recording it again changes nothing.
  ASSERT_TRUE(files::missing(f.db, "prj_f"));
  EXPECT_EQ(f.text("SELECT missing FROM bring_ins"), "1");
}

TEST(BringMissing, ManyGapsGoInChunks) {
  Films f;
  std::vector<std::string> hashes;
  for (int i = 0; i < 2500; ++i) hashes.push_back(fmt::format("{:064x}", i));
  hashes.push_back(hashes.front());
  ASSERT_TRUE(files::list_missing(f.db, "prj_f", hashes));
  EXPECT_EQ(f.text("SELECT missing FROM bring_ins"), "2500");
}

// Pending: registered and unsaved, or on disk and not registered while the scan hasn't finished
// with it; what the scan finished with without its file becomes a gap.
TEST(BringMissing, PendingCountsWhatStillHasToBeSaved) {
  Films f;
  f.image("img_1", h1);               // on disk, not registered: pending
  f.image("img_2", h2, "png", 1);     // no file, scan finished: a gap
  f.image("img_3", "XYZ", "png", 2);  // malformed hash: never counted
  f.image("img_4", h3, "png", 3);     // registered, not saved: pending
  put(f.folder / "images" / (h1 + ".png"), "one");
  put(f.folder / "files" / "doc.pdf", "doc");
  f.seed("INSERT INTO media_scanned (project_id, hash) VALUES ('prj_f', '" + h2 + "')");
  f.seed("INSERT INTO media_files (project_id, rel, hash, kind, bytes, mime) VALUES ('prj_f', 'images/" + h3 +
         ".png', '" + h3 + "', 'original', 1, 'image/png')");
  for (const auto& [id, rel] :
       {std::pair{"pf_1", "files/doc.pdf"}, {"pf_2", "../out.pdf"}, {"pf_3", "/abs.pdf"}, {"pf_4", "files/gone.pdf"}}) {
    f.seed(std::string("INSERT INTO project_files (id, project_id, name, kind, rel_path, bytes, sha256, created_at) "
                       "VALUES ('") +
           id + "', 'prj_f', 'd', 'pdf', '" + rel + "', 1, 'x', 't0')");
  }
  auto n = files::pending(f.db, "prj_f");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n.value(), 3);
  EXPECT_EQ(f.text("SELECT group_concat(hash) FROM bring_missing"), h2);
  EXPECT_EQ(f.text("SELECT missing FROM bring_ins"), "1");
}

}  // namespace
