/*
 * Exports single projects into a folder on disk and checks what lands there, what the answer
 * counts and which error a failure gives. Rows go in through SQL and files through the paths the
 * `_here` views give. `export_of` then waits for the export to end, and the tests read back
 * "project.json" and the tree under "files". A fake engine stands in for downloads when a test
 * passes one; without it, a file not on disk can only be listed as missing. The failure tests also
 * check that the target folder stays empty, since a new folder is numbered around what is already
 * there.
 */
#include "core/blobs/export_project.hpp"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_pretty.hpp"
#include "core/api/sentence.hpp"
#include "core/db/tx.hpp"
#include "core/bring/keep.hpp"
#include "schema/registry.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/fakes/fake_media.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/failing_vfs.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace blobs = quorvella_core::blobs;
namespace ex = quorvella_core::blobs::film_export;
namespace json = quorvella_base::json;
using quorvella_core::Result;

// A string value as its text; anything else as JSON.
std::string text_of(const boost::json::value& v) {
  // JSON text of a string would carry quotes, so an id compared with it would never match. This
  // lets ids and dates be compared with plain strings.
  return v.is_string() ? std::string(v.get_string()) : json::write(v);
}

// Makes the parent folders first, so a test can name a path deep in a film's folder before
// anything else has created it.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  quorvella_test::write_file(p, bytes);
}

// Adds to the repository fixture a runtime to run the export on and a folder to export into. Both
// belong to one test, so the folder names expected in a test start unnumbered.
class Export : public quorvella_test::Repo {
 protected:
  // The member initialisers have run by now, so `chosen` already has its path. The folder has to
  // exist beforehand: an export into an absent one is refused, not created.
  Export() { fs::create_directories(chosen); }

  // Blocks until the export has finished, so two calls in a row never overlap. An empty `where`
  // means `chosen`, and a null `media` means nothing can be brought back from the engine.
  Result<ex::Exported> export_of(const std::string& project, std::shared_ptr<blobs::Media> media = nullptr,
                           const fs::path& where = {}) {
    return quorvella_test::await(rt.executor(), ex::export_project(db(), rt.blocking(), std::move(media), project,
                                                                     where.empty() ? chosen : where));
  }
  // The column is put into the query as it stands, so the same helper reads "poster_path" and
  // "strip_path". Callers make the answer relative to the film's folder to get the name expected
  // under "files".
  std::string path_of(const std::string& view, const std::string& id, const std::string& column = "path") {
    return q(fmt::format("SELECT {} FROM {} WHERE id = '{}'", column, view, id));
  }
  // The files under a folder, relative to it, sorted.
  static std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator below throws on a folder that isn't there; here that counts as holding no
    // files.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // Folders are left out, so an empty one doesn't show in the list. Tests that care about
      // leftover folders use `fs::is_empty` instead.
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    }
    // The order of directory iteration is unspecified, so without the sort a comparison with a
    // fixed list could fail at random.
    std::sort(out.begin(), out.end());
    return out;
  }

  quorvella_core::runtime::Runtime rt{2};
  fs::path chosen = dir / "chosen";
};

TEST_F(Export, ManifestHoldsEveryFilmTableSortedWithDeletedRowsAndNoLocalColumns) {
  auto f = film("Night Shoot");
  const std::string r = Repo::run(f.id, f.s01);
  const std::string a = image(f.id, r, f.s01);
  const std::string b = image(f.id, r, f.s01);
  // The hex literal mixes cases on purpose: the stored bytes are 0A FF 1C, and the manifest has to
  // spell them "0AFF1C". Picture `b` keeps no thumbhash, which has to come out as null.
  sql(fmt::format("UPDATE images SET thumbhash = X'0AFF1c' WHERE id = '{}'", a));
  mark_deleted(f.s01, "2024-02-02T00:00:00.000000000Z");
  // A setting belongs to no film, and "Other" is a second film. The manifest must leave out the
  // whole settings table and the second project's row.
  sql("INSERT INTO user_settings (user_id, key, value) VALUES ('local', 'display_name', 'Ada')");
  film("Other");

  auto done = export_of(f.id);
  ASSERT_TRUE(done) << done.error().to_string();
  const std::string text = quorvella_test::read_file(done.value().folder / "project.json");
  EXPECT_TRUE(text.starts_with("{\n  \"exported_at\": \"")) << text.substr(0, 40);
  EXPECT_NE(text.back(), '\n');
  auto parsed = json::parse_strict(text);
  ASSERT_TRUE(parsed);
  const auto& m = parsed.value().as_object();
  // Printing the parsed manifest again must give the file byte for byte, so a stray space or
  // another layout fails here even when the values are right.
  EXPECT_EQ(json::pretty(m), text) << "keys sorted, two-space indentation";
  EXPECT_EQ(m.at("format"), "quorvella-project");
  EXPECT_EQ(m.at("version"), 1);
  EXPECT_EQ(text_of(m.at("project")), f.id);

  const auto& tables = m.at("tables").as_object();
  std::size_t film_tables = 0;
  // The list comes from the schema registry, so a film table added there later is expected in the
  // manifest without a change to this test.
  for (const auto& t : quorvella_schema::tables()) {
    if (!t.in_project()) continue;
    ++film_tables;
    EXPECT_TRUE(tables.contains(t.name)) << t.name;
  }
  // Every film table was found by name above, so equal counts leave no room for an extra one.
  EXPECT_EQ(tables.size(), film_tables);
  EXPECT_FALSE(tables.contains("user_settings"));
  ASSERT_EQ(tables.at("projects").as_array().size(), 1u);
  const auto& project = tables.at("projects").as_array()[0].as_object();
  EXPECT_EQ(project.at("name"), "Night Shoot");
  for (const char* local : {"dir", "context_path", "context_version", "account_id", "role"})
    EXPECT_FALSE(project.contains(local)) << local;

  const auto& images = tables.at("images").as_array();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(text_of(images[0].at("id")), a) << "rowid order";
  EXPECT_EQ(images[0].at("thumbhash"), "0AFF1C");
  EXPECT_TRUE(images[1].at("thumbhash").is_null());
  EXPECT_EQ(text_of(images[1].at("id")), b);
  EXPECT_FALSE(images[0].as_object().contains("in_uploads"));
  EXPECT_FALSE(images[0].as_object().contains("updated_at"));
  // Stored JSON stays the text it was in its column, not an object nested in the manifest.
  EXPECT_TRUE(tables.at("runs").as_array()[0].at("settings_json").is_string());

  bool deleted_scene = false;
  // Looks for the id and the deletion time together, so the scene has to be there with its mark
  // and not as a live row.
  for (const auto& s : tables.at("scenes").as_array())
    deleted_scene |= text_of(s.at("id")) == f.s01 && text_of(s.at("deleted_at")) == "2024-02-02T00:00:00.000000000Z";
  EXPECT_TRUE(deleted_scene);

  std::int64_t rows = 0;
  // The count in the answer covers the rows of all tables together, deleted ones too, so it is
  // summed from the manifest itself.
  for (const auto& t : tables) rows += static_cast<std::int64_t>(t.value().as_array().size());
  EXPECT_EQ(done.value().rows, rows);
  // No file here: no "files" folder at all.
  EXPECT_FALSE(fs::exists(done.value().folder / "files"));
  // Both pictures have rows but were given no files, so they are listed as missing under their
  // path within the film, with the row's hash as the name.
  const std::string ra = "images/" + q(fmt::format("SELECT hash FROM images WHERE id = '{}'", a)) + ".png";
  const std::string rb = "images/" + q(fmt::format("SELECT hash FROM images WHERE id = '{}'", b)) + ".png";
  // Compares the whole text, which fixes the names and the order of the answer's fields as well as
  // their values.
  EXPECT_EQ(json::write(ex::to_json(done.value())),
            fmt::format("{{\"folder\":\"{}\",\"rows\":{},\"files\":0,\"missing\":[\"{}\",\"{}\"]}}",
                        done.value().folder.string(), rows, ra, rb));
}

TEST_F(Export, FolderNamesAreMadeSafeAndNumbered) {
  // A slash or a colon becomes a dash, and dots and spaces at the start are dropped: "../x" ends
  // as "-x". A name with nothing left, such as "..." or blanks, becomes "Project".
  const std::pair<std::string, std::string> cases[] = {
      {"a/b: c", "a-b- c"}, {"...", "Project"}, {"   ", "Project"}, {"../x", "-x"}, {" .hidden ", "hidden"}};
  for (const auto& [name, want] : cases) {
    // Each case gets its own folder because two of them lead to "Project". In a shared one, the
    // second of these would find "Project" and "Project 2" taken and get "Project 3".
    quorvella_test::TempDir where;
    auto made = ex::fresh_folder(where.path(), name);
    ASSERT_TRUE(made) << name;
    EXPECT_EQ(made.value(), where / want) << name;
    // The same name asked for again gets a number, which works because the first call has already
    // made its folder.
    auto second = ex::fresh_folder(where.path(), name);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), where / (want + " 2"));
  }
  quorvella_test::TempDir full;
  fs::create_directory(full / "F");
  // With plain "F" this fills 999 names, "F 2" to "F 999" included. The next free number would be
  // 1000, and the call gives up instead of taking it.
  for (int i = 2; i <= 999; ++i) fs::create_directory(full / fmt::format("F {}", i));
  auto refused = ex::fresh_folder(full.path(), "F");
  ASSERT_FALSE(refused);
  EXPECT_EQ(quorvella_test::refusal(refused.error()), "That folder already holds too many exports of this project");
  EXPECT_FALSE(ex::fresh_folder(dir / "nowhere", "F")) << "no parents are made";
}

TEST_F(Export, TheSameFilmTwiceGoesIntoNameAndName2) {
  auto f = film("Cut");
  // The first export has ended before the second begins, so which of them gets the plain name is
  // certain.
  auto one = export_of(f.id);
  auto two = export_of(f.id);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one.value().folder, chosen / "Cut");
  EXPECT_EQ(two.value().folder, chosen / "Cut 2");
}

TEST_F(Export, CopiesWhatIsHereListsWhatIsNotAndAsksTheEngine) {
  auto f = film();
  const std::string r = Repo::run(f.id, f.s01);
  // Three pictures for three outcomes: `here` gets a file on disk, `fetched` is known to the
  // engine alone, and `gone` is in neither place.
  const std::string here = image(f.id, r, f.s01);
  const std::string gone = image(f.id, r, f.s01);
  const std::string fetched = image(f.id, r, f.s01);
  put_file(here);
  // A second row of the same bytes: one file.
  sql(fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, scene_id, ext) "
                  "SELECT 'img_twin', run_id, project_id, 99, w, h, hash, created_at, scene_id, ext FROM images "
                  "WHERE id = '{}'",
                  here));
  // Thumbnails, strips and sizes are made again from the originals.
  const fs::path folder = dir / f.id;
  for (const char* made : {"thumbs/x.webp", "strips/x.webp", "variants/abc/512.jpg"})
    put(folder / made, "made");
  const std::string v = video(f.id, r, f.s01);
  put(path_of("videos_here", v), "video");
  // The poster is expected in the export although the strip next to it is not, so the two columns
  // of one video are treated differently.
  put(path_of("videos_here", v, "poster_path"), "poster");
  put(path_of("videos_here", v, "strip_path"), "strip");

  const std::string fetched_path = path_of("images_here", fetched);
  const std::string fetched_hash = q(fmt::format("SELECT hash FROM images WHERE id = '{}'", fetched));
  auto media = quorvella_test::FakeMedia::make();
  // The engine is told the film and the original's hash along with the path. The content is unlike
  // that of any file on disk, so reading it back later proves where the copy came from.
  media->knows(fetched_path, {f.id, blobs::Original{fetched_hash}, "from the cloud"});

  auto done = export_of(f.id, media);
  ASSERT_TRUE(done) << done.error().to_string();
  const fs::path files = done.value().folder / "files";
  const auto rel = [&](const std::string& p) { return fs::relative(p, folder).string(); };
  // Four files: the picture on disk, the fetched one, the video and its poster. The twin row
  // shares its bytes with `here` and adds no fifth.
  std::vector<std::string> want = {rel(path_of("images_here", here)), rel(fetched_path),
                                   rel(path_of("videos_here", v, "poster_path")), rel(path_of("videos_here", v))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tree(files), want);
  EXPECT_EQ(quorvella_test::read_file(files / rel(fetched_path)), "from the cloud");
  EXPECT_EQ(done.value().files, 4u);
  EXPECT_EQ(done.value().missing, std::vector<std::string>{rel(path_of("images_here", gone))});
}

// More files than are copied at once, the engine's downloads ending in reverse order: the answer
// still counts and lists them in the files' order.
TEST_F(Export, CopiesSideBySideAnswerInTheFilesOrder) {
  auto f = film();
  const std::string r = Repo::run(f.id, f.s01);
  const fs::path folder = dir / f.id;
  auto media = quorvella_test::FakeMedia::make();
  std::vector<std::string> missing;
  std::map<std::string, std::string> bytes;  // rel -> content
  // The remainder by three picks the source, so 24 pictures split into 8 on disk, 8 from the
  // engine and 8 in neither place. That gives the 16 files and the 8 missing ones expected below.
  for (int i = 0; i < 24; ++i) {
    const std::string id = image(f.id, r, f.s01);
    const std::string path = path_of("images_here", id);
    const std::string rel = fs::relative(path, folder).string();
    if (i % 3 == 0) {
      put_file(id);
      bytes[rel] = quorvella_test::read_file(path);
    } else if (i % 3 == 1) {
      const std::string hash = q(fmt::format("SELECT hash FROM images WHERE id = '{}'", id));
      bytes[rel] = "brought back " + std::to_string(i);
      // Later pictures answer sooner: number 1 waits 5 * 23 = 115 ms and number 22 waits 5 * 2 =
      // 10 ms. An answer put together in the order of finishing would come out wrong.
      media->knows(path, {f.id, blobs::Original{hash}, bytes[rel], std::chrono::milliseconds(5 * (24 - i))});
    } else {
      missing.push_back(rel);
    }
  }
  // The files' order is that of their relative paths, not the order in which the rows were added.
  std::sort(missing.begin(), missing.end());

  auto done = export_of(f.id, media);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done.value().files, 16u);
  EXPECT_EQ(done.value().missing, missing);
  for (const auto& [rel, content] : bytes)
    EXPECT_EQ(quorvella_test::read_file(done.value().folder / "files" / rel), content) << rel;
  // Once the answer is in, no file may be left under a temporary name.
  for (const auto& e : fs::recursive_directory_iterator(done.value().folder))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(Export, ALegacyPathThatClimbsOutIsExportedByItsHashInsideFiles) {
  auto f = film();
  const std::string r = Repo::run(f.id, f.s01);
  const std::string a = image(f.id, r, f.s01);
  const std::string hash = q(fmt::format("SELECT hash FROM images WHERE id = '{}'", a));
  const fs::path outside = dir / "stray.png";
  put(outside, "stray");
  // Four steps up from "images" lead to the film's folder, to `dir`, and then two folders above
  // it, so this path points outside the test's own folder. The picture's path below takes two
  // steps and ends at "stray.png" in `dir`.
  const std::string climbing = (dir / f.id).string() + "/images/../../../../stray.png";
  // The system looks up "images/.." only if "images" exists, so without this folder the stray file
  // couldn't be reached through its path.
  fs::create_directories(dir / f.id / "images");
  sql(fmt::format("INSERT INTO legacy_paths (tbl, row_id, col, path) VALUES ('images', '{}', 'path', '{}')", a,
                  (dir / f.id).string() + "/images/../../stray.png"));
  sql(fmt::format("INSERT INTO legacy_paths (tbl, row_id, col, path) VALUES ('videos', 'v', 'poster_path', '{}')",
                  climbing));

  auto wanted = ex::files(db(), f.id);
  ASSERT_TRUE(wanted);
  // One file is wanted, for the picture. The other legacy path names a video 'v' that was never
  // added, so it must bring in nothing.
  ASSERT_EQ(wanted.value().size(), 1u);
  EXPECT_EQ(wanted.value()[0].rel, "images/" + hash + ".png");
  EXPECT_FALSE(wanted.value()[0].want);

  auto done = export_of(f.id);
  ASSERT_TRUE(done);
  // Looks at the export's folder and then at all of `chosen`, so a file that escaped next to the
  // export would show up in the second list.
  EXPECT_EQ(tree(done.value().folder), (std::vector<std::string>{"files/images/" + hash + ".png", "project.json"}));
  EXPECT_EQ(tree(chosen), (std::vector<std::string>{"Film/files/images/" + hash + ".png", "Film/project.json"}));
}

TEST_F(Export, DocumentsAndTheBriefKeepTheirPlaces) {
  auto f = film();
  const fs::path folder = dir / f.id;
  sql(fmt::format(
      "INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_text_path, rel_thumb_path, bytes, "
      "sha256, created_at) VALUES ('d1', '{0}', 'a.pdf', 'pdf', 'files/a.pdf', 'files/a.txt', '../t.webp', 1, 'e', "
      "'x'), ('d2', '{0}', 'b.pdf', 'pdf', 'files/b.pdf', NULL, NULL, 1, 'e', 'x')",
      f.id));
  put(folder / "files/a.pdf", "a");
  put(folder / "files/a.txt", "a text");
  // The brief has no row in `project_files`; it is exported because it lies in the film's folder.
  put(folder / "context.md", "brief");
  auto done = export_of(f.id);
  ASSERT_TRUE(done);
  // Paths stay as they are within the film, so a document at "files/a.pdf" ends up at
  // "files/files/a.pdf" in the export. The thumbnail path that climbs out is neither copied nor
  // listed as missing.
  EXPECT_EQ(tree(done.value().folder / "files"), (std::vector<std::string>{"context.md", "files/a.pdf", "files/a.txt"}));
  EXPECT_EQ(done.value().missing, std::vector<std::string>{"files/b.pdf"});
}

TEST_F(Export, NoPictureIsExportedWithoutItsRunWhileRunsArrive) {
  auto f = film("Busy");
  std::atomic<bool> stop = false;
  std::atomic<int> pairs = 0;
  // A plain string is enough: the writer sets it just before it returns, and it is read only after
  // the join.
  std::string failure;
  // Each run arrives with its picture in one unit of work, as a finished generation does.
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      auto added = db().atomic([&](quorvella_core::db::Tx& tx) -> Result<void> {
        // The hash is the run's number as 64 hexadecimal digits, so each picture has its own:
        // number 10 gives 63 zeros and an "a".
        return tx.conn()->exec(fmt::format(
            "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
            "updated_at, scene_id) VALUES ('run_w{0}', '{1}', 'm', '', '{{}}', 'done', 'user', '{3}', '{3}', '{2}');"
            "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, scene_id, ext) "
            "VALUES ('img_w{0}', 'run_w{0}', '{1}', 0, 64, 48, '{0:064x}', '{3}', '{2}', 'png')",
            n, f.id, f.s01, quorvella_test::at(1)));
      });
      if (!added) {
        failure = added.error().to_string();
        return;
      }
      ++pairs;
    }
  });

  int exports = 0;
  std::string orphan;  // a picture exported without its run
  // Goes on until there were at least 12 exports and 50 committed pairs, so that the two really
  // overlap. The limit on exports further down ends the loop if the writer stopped early and the
  // pairs never come.
  for (; exports < 12 || pairs < 50; ++exports) {
    auto done = export_of(f.id);
    if (!done) {
      // Notes the failure and leaves the loop. An ASSERT would return from the test with the
      // thread still running, and destroying a joinable thread ends the whole program.
      ADD_FAILURE() << done.error().to_string();
      break;
    }
    const auto m = json::parse_strict(quorvella_test::read_file(done.value().folder / "project.json"));
    if (!m) {
      ADD_FAILURE() << "project.json doesn't read";
      break;
    }
    const auto& tables = m.value().as_object().at("tables").as_object();
    std::set<std::string> runs;
    for (const auto& r : tables.at("runs").as_array()) runs.insert(text_of(r.at("id")));
    // If the tables were read at different moments, a pair committed after the runs were read but
    // before the images would show here as a picture without its run.
    for (const auto& i : tables.at("images").as_array())
      if (!runs.contains(text_of(i.at("run_id")))) orphan = text_of(i.at("id"));
    if (!orphan.empty() || exports > 100) break;
  }
  // Has to come before the join, because the writer otherwise loops on and the join never returns.
  stop = true;
  writer.join();
  EXPECT_EQ(orphan, "") << "in export " << exports;
  EXPECT_EQ(failure, "");
}

TEST_F(Export, RefusalsAndFailuresLeaveNothingBehind) {
  auto f = film("Kept");
  auto no_folder = export_of(f.id, nullptr, dir / "gone");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(quorvella_test::refusal(no_folder.error()), "That folder isn't there any more");

  auto no_film = export_of("prj_none");
  ASSERT_FALSE(no_film);
  EXPECT_EQ(quorvella_test::refusal(no_film.error()), "That project doesn't exist");

  // A film whose name isn't text is there: its failure is the one the user is told of any
  // database fault, not that the film is gone.
  auto g = film("Blob");
  sql("DROP TRIGGER sync_projects_au");  // the capture would refuse the bytes
  // SQLite keeps a blob as a blob even in a text column, so the row exists but its name can't be
  // read as text.
  sql(fmt::format("UPDATE projects SET name = X'00ff' WHERE id = '{}'", g.id));
  auto unreadable = export_of(g.id);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(quorvella_core::api::sentence_for(unreadable.error()), "Something went wrong. Try again.");
  // Covers both failures aimed at `chosen`: the unknown project and the unreadable name.
  EXPECT_TRUE(fs::is_empty(chosen));
}

// Files here and files the engine would bring back: an export that fails before its files copies
// none, asks the engine for none and logs nothing of them.
TEST_F(Export, AFailedReadOrManifestCopiesAndFetchesNothing) {
  auto f = film("Kept");
  const std::string r = Repo::run(f.id, f.s01);
  auto media = quorvella_test::FakeMedia::make();
  std::vector<fs::path> brought;
  // Even numbers get a file on disk and odd ones are known to the engine, so a copy or a download
  // begun too early would have ten candidates of its kind.
  for (int i = 0; i < 20; ++i) {
    const std::string id = image(f.id, r, f.s01);
    if (i % 2 == 0) {
      put_file(id);
      continue;
    }
    brought.push_back(path_of("images_here", id));
    const std::string hash = q(fmt::format("SELECT hash FROM images WHERE id = '{}'", id));
    media->knows(brought.back(), {f.id, blobs::Original{hash}, "from the cloud", std::chrono::milliseconds(50)});
  }
  // Checks the four traces an early start could leave: something in the target folder, a call to
  // the engine, a file brought back into the film, or a warning from the export in the log.
  const auto nothing_started = [&](const fs::path& where, const quorvella_test::LogCapture& log) {
    EXPECT_TRUE(fs::is_empty(where));
    EXPECT_EQ(media->calls(), std::vector<std::string>{});
    for (const fs::path& p : brought) EXPECT_FALSE(fs::exists(p)) << p;
    for (const std::string& line : log.lines()) EXPECT_FALSE(line.starts_with("warning: export:")) << line;
  };

  // "project.json" refused by the folder-keeping guard: the new folder goes again.
  const fs::path kept = dir / "kept";
  fs::create_directories(kept);
  quorvella_core::bring::keep::add(kept);
  {
    quorvella_test::LogCapture log;
    auto refused = export_of(f.id, media, kept);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io()->message, "that folder is kept as it was");
    nothing_started(kept, log);
  }

  // A table of the film that can't be read: no folder either.
  sql("DROP TABLE video_marks");
  {
    // A new capture for this case, so that its lines aren't mixed with those of the refused export
    // above.
    quorvella_test::LogCapture log;
    auto failed = export_of(f.id, media);
    ASSERT_FALSE(failed);
    nothing_started(chosen, log);
  }
}

struct ExportDisk {
  quorvella_test::FailingVfs vfs;
};
// Bases are built in the order listed and destroyed in reverse. The failing file system is
// therefore in place before `Export` opens its database, and goes only after that is closed.
class FailingExport : public ExportDisk, public Export {};

// A film that is there but whose row can't be read is no missing film.
TEST_F(FailingExport, AReadTheDiskRefusesIsNoMissingFilm) {
  auto f = film("Here");
  // Set after the film is made, so that its own writes go through and the fault meets the export.
  vfs.fail(quorvella_test::FailingVfs::Op::lock, 1, quorvella_test::FailingVfs::Failure::io, 1);
  auto failed = export_of(f.id);
  // Healed before the checks, so the second export further down reads a working disk.
  vfs.heal();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().db(), nullptr) << failed.error().to_string();
  EXPECT_EQ(quorvella_core::api::sentence_for(failed.error()), "Something went wrong. Try again.");
  EXPECT_TRUE(fs::is_empty(chosen));
  auto again = export_of(f.id);
  ASSERT_TRUE(again) << again.error().to_string();
  // The plain name, without a number, shows that the failed export left no folder of that name
  // behind.
  EXPECT_EQ(again.value().folder, chosen / "Here");
}

}  // namespace
