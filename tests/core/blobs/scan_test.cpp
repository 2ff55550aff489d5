// The scan that registers an account film's files in `media_files`, against real files and the
// real database: what it registers, what it marks finished, what it places, and what it skips.

#include <algorithm>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "base/blake3.hpp"
#include "core/blobs/engine/records.hpp"
#include "core/blobs/gone.hpp"
#include "core/db/db.hpp"
#include "core/sync/origin.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_dir.hpp"

namespace media_scan_test {
namespace {

namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
using namespace std::string_literals;

// The `s` suffix keeps the zero bytes. Read as a plain C string, the text would end after "RIFF"
// and one more byte, and the "WEBP" mark would be lost.
const std::string webp = "RIFF\x10\0\0\0WEBPVP8 "s;

// The stream is a temporary, closed at the end of its statement, so the bytes are written out
// before the caller starts a scan.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Adds the shade to the first of three bands. Pictures that differ in shade or size get different
// bytes, and so different hashes and file names.
std::string png(int w, int h, int shade) {
  return quorvella_test::saved(
      vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + std::vector<double>{double(shade), 0, 0}, ".png");
}

// Holds two films in one database: 'prj_a' has an account and a role, while 'prj_l' has neither
// and stands for a film kept only on this computer. Each has a run, which the picture rows refer
// to.
class MediaScan : public ::testing::Test {
 protected:
  MediaScan() {
    fs::create_directories(film);
    sql(fmt::format("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                    "('prj_a', 'A', 'a', '{0}', '{0}/context.md', 't0', 'user-1', 'owner'),"
                    "('prj_l', 'L', 'l', '{1}', '{1}/context.md', 't0', NULL, NULL);"
                    "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
                    "updated_at) VALUES ('r1', 'prj_a', 'm', '', '{{}}', 'done', 'user', 't0', 't0'),"
                    "('r2', 'prj_l', 'm', '', '{{}}', 'done', 'user', 't0', 't0')",
                    film.string(), local.string()));
  }
  void sql(const std::string& text) const {
    quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] { quorvella_test::exec(*db.conn(), text); });
  }
  // A picture row of the film (or of another), and its file at "images/{hash}.png" when `bytes`
  // are given; answers the hash.
  std::string picture(const std::string& bytes, int w, int h, const std::string& project = "prj_a") {
    // Counts across all tests of the process and serves as both the id and the `idx`, so two
    // pictures never clash on either.
    static int n = 0;
    ++n;
    const std::string hash = quorvella_base::blake3_hex(bytes);
    // Any project other than 'prj_a' is taken to be the local film, here for the folder and below
    // for the run.
    const fs::path dir = project == "prj_a" ? film : local;
    write(dir / "images" / (hash + ".png"), bytes);
    sql(fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, created_at) VALUES "
                    "('img_{0}', '{1}', '{2}', {0}, {3}, {4}, '{5}', 'png', 0, 't0')",
                    n, project == "prj_a" ? "r1" : "r2", project, w, h, hash));
    return hash;
  }
  // Answers how many files this scan newly registered. A failed scan is reported and counts as 0,
  // so the test goes on to its other checks.
  std::size_t scan() const {
    auto n = blobs::scan(db);
    EXPECT_TRUE(n.has_value()) << n.error().to_string();
    return n ? n.value() : 0;
  }
  std::string query(const std::string& text) const { return quorvella_test::rows(*db.read(), text); }
  // One "project|hash" entry for each finished item, joined by commas; an empty text means nothing
  // is marked yet.
  std::string scanned() const { return query("SELECT project_id, hash FROM media_scanned ORDER BY hash"); }

  // Has to stay the first member: the paths and the database below are built from it. Members are
  // destroyed in reverse, so the database closes before this folder goes.
  quorvella_test::TempDir dir;
  fs::path film = dir / "films" / "a";
  fs::path local = dir / "films" / "l";
  quorvella_core::db::Db db = quorvella_test::open_db(dir / "quorvella.db");
};

TEST_F(MediaScan, APictureIsMarkedOnlyOnceEverySizeBelowItsLongestSideIsMade) {
  const std::string bytes = png(200, 100, 10);
  // The longest side is 200. The thumbnail and the 128 size don't complete the picture, since 128
  // falls short of 200; the 256 size does, and 512 isn't waited for.
  const std::string hash = picture(bytes, 200, 100);
  picture(png(8, 8, 20), 8, 8, "prj_l");  // a film only on this computer is never scanned
  const std::string thumb = webp;
  write(film / "thumbs" / (hash + ".webp"), thumb);
  // Only the leading bytes are those of a JPEG. That is enough for the type, which is told from
  // the extension and the start of the file.
  const std::string small = "\xFF\xD8\xFF\xE0 small";
  write(film / "variants" / hash / "128.jpg", small);

  // The original, its thumbnail and the 128 size; the local film's picture isn't counted.
  EXPECT_EQ(scan(), 3u);
  // The hash comparison gives 1 for the original and 0 for the sizes: those are stored under the
  // hash of their own bytes and point back to the picture through `of_hash`.
  EXPECT_EQ(query("SELECT rel, hash = '" + hash + "', kind, of_hash, of_size, bytes, mime, here, saved_at FROM "
                  "media_files ORDER BY rel"),
            fmt::format("images/{0}.png|1|original|-|-|{1}|image/png|1|-,thumbs/{0}.webp|0|size|{0}|thumb|{2}|image/"
                        "webp|1|-,variants/{0}/128.jpg|0|size|{0}|128|{3}|image/jpeg|1|-",
                        hash, bytes.size(), thumb.size(), small.size()));
  EXPECT_EQ(scanned(), "");  // the 256 size is still to come
  EXPECT_EQ(scan(), 0u);

  // This size is a PNG while the 128 one is a JPEG, so a size is recognised under either
  // extension.
  write(film / "variants" / hash / "256.png", png(256, 128, 10));
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(query("SELECT of_size, mime FROM media_files WHERE rel LIKE '%/256.png'"), "256|image/png");
  EXPECT_EQ(scanned(), "prj_a|" + hash);
  // Marked: not looked at again, so a size that turns up later waits for an eviction's unmarking.
  write(film / "variants" / hash / "512.jpg", small + "x");
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(query("SELECT COUNT(*) FROM media_files WHERE project_id = 'prj_l'"), "0");
}

TEST_F(MediaScan, APictureOfUnknownSizeIsRegisteredButNeverMarked) {
  // With a width and height of 0 there is no longest side to measure the sizes against, so the
  // scan can't tell when the picture is complete.
  const std::string hash = picture(png(4, 4, 1), 0, 0);
  write(film / "thumbs" / (hash + ".webp"), webp);
  EXPECT_EQ(scan(), 2u);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(scan(), 0u);
    EXPECT_EQ(scanned(), "");
  }
}

TEST_F(MediaScan, AnOutsideOriginalIsLinkedUnderItsHashAndTheSourceLeftAlone) {
  const std::string bytes = png(16, 16, 40);
  const std::string hash = quorvella_base::blake3_hex(bytes);
  const fs::path outside = dir / "old" / "Shot One.PNG";
  write(outside, bytes);
  // The row is written by hand because `picture` would also put a file under "images", and here
  // the bytes must lie only outside the film.
  sql(fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, created_at) VALUES "
                  "('img_out', 'r1', 'prj_a', 90, 16, 16, '{0}', 'png', 0, 't0');"
                  "INSERT INTO legacy_paths (tbl, row_id, col, path) VALUES ('images', 'img_out', 'path', '{1}')",
                  hash, outside.string()));
  // Its source gone, the same row registers nothing and stays unmarked.
  fs::rename(outside, dir / "away.PNG");
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(scanned(), "");
  fs::rename(dir / "away.PNG", outside);

  EXPECT_EQ(scan(), 1u);
  // The name comes from the row's hash and extension, so "Shot One.PNG" becomes "{hash}.png".
  const fs::path placed = film / "images" / (hash + ".png");
  EXPECT_EQ(query("SELECT rel, kind, mime FROM media_files"), "images/" + hash + ".png|original|image/png");
  // Two links mean that the placed file and the source are one file under two names, with no bytes
  // copied. Both lie under `dir`, since a hard link can't cross file systems.
  EXPECT_EQ(fs::hard_link_count(placed), 2u);
  EXPECT_TRUE(fs::equivalent(placed, outside));
  EXPECT_EQ(scanned(), "");  // its 128 size is still to come
}

TEST_F(MediaScan, AnOriginalRegisteredUnderAnotherNameIsRefusedWithAWarning) {
  const std::string bytes = png(4, 4, 60);
  write(film / "images" / "other.png", bytes);
  quorvella_test::LogCapture logs;
  // Calls the registration directly with an original whose name is not the hash of its bytes.
  auto added = blobs::register_file(*db.conn(), "prj_a", film, blobs::Found{"images/other.png", {}, {}, "original"});
  ASSERT_TRUE(added.has_value());
  // Refusing a file is a successful answer of false, not an error, so callers have to check the
  // value as well as the result.
  EXPECT_FALSE(added.value());
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("media: an original's bytes don't match its name; not saved") != std::string::npos &&
                                   l.find("rel=images/other.png") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(query("SELECT COUNT(*) FROM media_files"), "0");
}

TEST_F(MediaScan, MalformedHashesAndClimbingPathsArePassedOver) {
  // Rows whose hash isn't 64 hexadecimal digits are skipped every time, whatever is on disk.
  const std::string h63(63, 'a');
  // This one has the right length but a wrong last digit, while `h63` has good digits and is one
  // short. Each breaks one half of the rule.
  const std::string hg = std::string(63, 'a') + "g";
  for (const auto& [id, hash] : {std::pair{"img_63", h63}, std::pair{"img_g", hg}}) {
    // The files are really there under the malformed names, so it is the hash that gets the rows
    // skipped and not a missing file.
    write(film / "images" / (hash + ".png"), png(4, 4, 3));
    // The id's length keeps `idx` apart: "img_63" gives 56 and "img_g" gives 55.
    sql(fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, created_at) VALUES "
                    "('{0}', 'r1', 'prj_a', 50 + length('{0}'), 4, 4, '{1}', 'png', 0, 't0')",
                    id, hash));
  }
  // A project file whose first path climbs out and whose text is here; another whose thumbnail
  // hasn't been made.
  write(film / "files" / "t.txt", "words");
  // This is where "../up.pdf" leads from the film's folder. The file exists, so only the climbing
  // path can be the reason it isn't registered.
  write(dir / "films" / "up.pdf", "%PDF-1.4 out");
  write(film / "files" / "y.pdf", "%PDF-1.7 here");
  sql("INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_text_path, rel_thumb_path, bytes, sha256, "
      "created_at, deleted_at) VALUES "
      "('f_up', 'prj_a', 'up.pdf', 'pdf', '../up.pdf', 'files/t.txt', '/abs.webp', 1, 'e', 't0', NULL),"
      "('f_y', 'prj_a', 'y.pdf', 'pdf', 'files/y.pdf', NULL, 'files/y.webp', 1, 'e', 't0', NULL)");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(scan(), round == 0 ? 2u : 0u);
    EXPECT_EQ(query("SELECT rel, kind, of_hash, mime FROM media_files ORDER BY rel"),
              "files/t.txt|file|-|text/plain,files/y.pdf|file|-|application/pdf");
    // A path that climbs out or is absolute is not waited for, so 'f_up' is finished once its text
    // is registered. 'f_y' stays open because its thumbnail has a good path and may still be made.
    EXPECT_EQ(scanned(), "prj_a|file:f_up");
  }
  write(film / "files" / "y.webp", webp);
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(scanned(), "prj_a|file:f_up,prj_a|file:f_y");
}

TEST_F(MediaScan, AFileIsGoneUnlessItIsHereOrMayStillArrive) {
  const std::string here = picture(png(4, 4, 1), 4, 4);
  const std::string waited(64, 'a');
  const std::string without(64, 'B');
  // Lists the hash as one that can't be brought, which is what sets it apart from `waited`.
  sql("INSERT INTO bring_missing (project_id, hash) VALUES ('prj_a', '" + without + "')");
  struct Case {
    std::string project;
    fs::path path;
    bool gone;
  };
  // In order: a file on disk; one that may still arrive; one listed as missing; a name that is no
  // hash; and the second case's hash again, in a film with no account to bring it from.
  for (const Case& c : {
           Case{"prj_a", film / "images" / (here + ".png"), false},
           Case{"prj_a", film / "images" / (waited + ".png"), false},
           Case{"prj_a", film / "images" / (without + ".png"), true},
           Case{"prj_a", film / "images" / "not-a-hash.png", true},
           Case{"prj_l", local / "images" / (waited + ".png"), true},
       }) {
    EXPECT_EQ(blobs::file_gone(*db.read(), c.project, c.path), c.gone) << c.project << " " << c.path;
  }
  // A film that can't be read counts as one outside any account: the file is gone, no error.
  auto bare = quorvella_core::db::Connection::open(dir / "bare.db", quorvella_core::db::OpenFlags::read_write_create);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(blobs::file_gone(bare.value(), "prj_a", film / "images" / (waited + ".png")));
}

TEST(MediaTypes, TheExtensionNamesTheTypeWhenTheLeadingBytesAgree) {
  // The PNG signature is 8 bytes long, and zeros follow it to stand for the rest of a file. Cut to
  // 7 bytes in a case below, it no longer counts as a PNG.
  const std::string png_head = "\x89PNG\r\n\x1A\n"s + std::string(8, '\0');
  const std::string& webp_head = webp;
  // The extension, in either case, proposes a type and the leading bytes have to confirm it;
  // otherwise the answer is "application/octet-stream". Text files have no signature, so ".md" and
  // ".txt" pass with any bytes, even none.
  struct Case {
    const char* name;
    // A `std::string` rather than a C string, because the video heads begin with zero bytes. Some
    // of those literals are split after the escape, since "\x20f" would be read as one longer
    // hexadecimal number.
    std::string head;
    const char* mime;
  } cases[] = {
      {"a.JPG", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"a.jpeg", "\xFF\xD8\xFF"s, "image/jpeg"},
      {"a.jpg", "\x89PNG"s, "application/octet-stream"},
      {"a.jpg", "\xFF\xD8"s, "application/octet-stream"},  // too few bytes
      {"variants/x/256.png", png_head, "image/png"},
      {"a.png", png_head.substr(0, 7), "application/octet-stream"},
      {"a.webp", webp_head, "image/webp"},
      {"a.webp", webp_head.substr(0, 10), "application/octet-stream"},
      {"a.mp4", "\0\0\0\x20" "ftypisom"s, "video/mp4"},
      {"a.M4V", "\0\0\0\x20" "ftypM4V "s, "video/mp4"},
      {"a.mp4", "\0\0\0\x20" "moov"s, "application/octet-stream"},
      {"a.mov", "\0\0\0\x08" "wide"s, "video/quicktime"},
      {"a.mov", "\0\0\0\x08" "mdat"s, "video/quicktime"},
      {"a.mov", "\0\0\0\x08" "free"s, "application/octet-stream"},
      {"docs/a.pdf", "%PDF-1.7"s, "application/pdf"},
      {"a.pdf", "%PDF"s, "application/octet-stream"},
      {"a.md", "\xFF\xFE"s, "text/plain"},
      {"a.TXT", ""s, "text/plain"},
      {"a.gif", "GIF89a"s, "application/octet-stream"},
      {"png", png_head, "application/octet-stream"},  // no "."
      {"a.", png_head, "application/octet-stream"},
      {"dir.png/file", png_head, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(blobs::mime_of(c.name, c.head), c.mime) << c.name;
}

}  // namespace
}  // namespace media_scan_test
