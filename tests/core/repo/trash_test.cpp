// The Trash: what each kind of entry says, their order, the cutoff, and the deleted films.
#include "core/repo/trash.hpp"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/db/time.hpp"
#include "core/repo/scenes.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace db = quorvella_core::db;
namespace trash = quorvella_core::repo::trash;
namespace scenes = quorvella_core::repo::scenes;
using namespace std::chrono_literals;

// A stamp `d` before now.
std::string ago(std::chrono::nanoseconds d) {
  // Reads the clock anew on each call, so two calls with the same `d` give different stamps. Tests
  // that need one shared stamp keep the string in a variable.
  return db::stamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - d);
}

// Fixture that writes notes and canvases straight into the tables and reads the Trash back as
// short lines. Stamps that don't matter to a test are just 'x'.
class Trash : public quorvella_test::Repo {
 protected:
  // A failure marks the test as failed and goes on with an empty list, since ASSERT can't be used
  // in a function with a return value. Check the size before indexing when the list may be short.
  std::vector<trash::TrashItem> listed(const std::string& project) const {
    auto list = trash::list_trash(db(), project);
    EXPECT_TRUE(list) << list.error().to_string();
    return list ? std::move(list).value() : std::vector<trash::TrashItem>{};
  }
  // "kind:name:detail" of each entry.
  std::vector<std::string> lines(const std::string& project) const {
    std::vector<std::string> out;
    for (const auto& t : listed(project)) out.push_back(fmt::format("{}:{}:{}", t.kind, t.name, t.detail));
    return out;
  }
  // The id comes from the scene, or from the film when there is none, so asking twice for the same
  // scene would repeat the id. No scene stores NULL, which makes it the film's own canvas.
  std::string canvas(const std::string& project, const std::optional<std::string>& scene) {
    const std::string id = fmt::format("cnv_{}", scene.value_or(project));
    sql(
        fmt::format("INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES ('{}', '{}', {}, "
                    "'x', 'x')",
                    id, project, scene ? "'" + *scene + "'" : "NULL"));
    return id;
  }
  // The values go into the SQL text unescaped, so `text` must not contain a single quote. An
  // absent canvas, image or parent is stored as NULL; a parent makes the note a reply.
  void note(const std::string& id, const std::string& project, const std::optional<std::string>& canvas_id,
            const std::string& text, const std::string& deleted_at, const std::optional<std::string>& image = {},
            const std::optional<std::string>& parent = {}) {
    sql(
        fmt::format("INSERT INTO notes (id, project_id, canvas_id, image_id, x, y, text, author, created_at, "
                    "updated_at, deleted_at, parent_id) VALUES ('{}', '{}', {}, {}, 0, 0, '{}', 'me', 'x', 'x', '{}', "
                    "{})",
                    id, project, canvas_id ? "'" + *canvas_id + "'" : "NULL", image ? "'" + *image + "'" : "NULL", text,
                    deleted_at, parent ? "'" + *parent + "'" : "NULL"));
  }
};

TEST_F(Trash, WordingHelpers) {
  // Only exactly 1 takes the singular, so zero reads "0 scenes".
  EXPECT_EQ(trash::plural(0, "scene", "scenes"), "0 scenes");
  EXPECT_EQ(trash::plural(1, "image", "images"), "1 image");
  EXPECT_EQ(trash::plural(12, "image", "images"), "12 images");
  EXPECT_EQ(trash::from("S01A"), " from S01A");
  EXPECT_EQ(trash::from(std::nullopt), "");
  // Eighty characters but 81 bytes, as é takes two in UTF-8. It passes uncut, so the limit counts
  // characters and can't split one in the middle.
  const std::string eighty = std::string(79, 'a') + "é";
  EXPECT_EQ(trash::quoted(eighty), "“" + eighty + "”");
  // With 81 characters the first 80 are kept and the ellipsis is added after them.
  EXPECT_EQ(trash::quoted(eighty + "b"), "“" + eighty + "…”");
  // Runs of spaces, tabs and line breaks become one space, and the ends are trimmed.
  EXPECT_EQ(trash::quoted(" two\n\nlines\t here "), "“two lines here”");
  EXPECT_EQ(trash::quoted(""), "“”");
  const std::string cutoff = trash::trash_cutoff();
  // The clock moves between the calls, so the cutoff is held between two bounds a minute either
  // side of thirty days. Comparing strings works because the stamps sort as text in time order.
  EXPECT_LT(cutoff, ago(30 * 24h - 1min));
  EXPECT_GT(cutoff, ago(30 * 24h + 1min));
  // Fields that item isn't given are still written out: code and picture as null, note as false.
  EXPECT_EQ(quorvella_base::json::write(trash::to_json(trash::item("file", "f1", "Script", "File", "t"))),
            R"({"kind":"file","id":"f1","name":"Script","detail":"File","code":null,"picture":null,"note":false,)"
            R"("deleted_at":"t"})");
}

TEST_F(Trash, TheCutoffIsThirtyDaysBeforeTheProgramsClock) {
  using namespace std::chrono;
  const quorvella_core::db::Instant fixed{sys_days{year{2026} / March / 31}};
  // Replaces the clock for the whole program, not just for this test, so it has to be put back
  // before the test ends.
  quorvella_core::db::set_clock([fixed] { return fixed; });
  // 31 March less thirty days is 1 March at midnight. An EXPECT lets the test reach the reset
  // below even when this fails.
  EXPECT_EQ(trash::trash_cutoff(), "2026-03-01T00:00:00.000000000Z");
  quorvella_core::db::set_clock({});
}

TEST_F(Trash, DeletedScenesSayWhatTheirDeleteHid) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  // A title of nothing but spaces counts as none, and the entry falls back to the code S02.
  sql(fmt::format("UPDATE scenes SET title = '   ' WHERE id = '{}'", s2));
  auto s3 = folder(f.id, "scene", "S03");
  // A real title is shown as it is stored: the outer spaces and the double space come back
  // unchanged, unlike the text of a note.
  sql(fmt::format("UPDATE scenes SET title = ' Night  falls ' WHERE id = '{}'", s3));
  image(f.id, run(f.id, s3), s3);
  // Both videos come from runs in S01 but are filed in S03, and both are counted for S03. What
  // counts is where the video lies, not where its run does.
  auto clips = run(f.id, f.s01);
  video(f.id, clips, s3);
  video(f.id, run(f.id, f.s01), s3);
  ASSERT_TRUE(scenes::delete_scene(db(), f.id, s2));
  // Deleted second, so S03 heads the list: newest first.
  ASSERT_TRUE(scenes::delete_scene(db(), f.id, s3));
  auto list = listed(f.id);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(fmt::format("{}:{}:{}", list[0].name, list[0].detail, *list[0].code),
            " Night  falls :Scene · 1 image, 2 videos:S03");
  // Nothing was hidden along with S02, so no counts follow the word Scene.
  EXPECT_EQ(fmt::format("{}:{}", list[1].name, list[1].detail), "S02:Scene");
  EXPECT_EQ(list[1].id, s2);
}

TEST_F(Trash, FoldersAreListedOnceForWhatOneDeleteTook) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto young = folder(f.id, "variant", "Young", mira);
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  // Only the variant has a locked picture; Mira has none of her own.
  lock(young, pic);
  auto rex = folder(f.id, "asset", "Rex", f.props);
  auto small = folder(f.id, "variant", "Small", rex);
  auto cars = folder(f.id, "k_cars", "Cars");
  // Rex and Small carry different stamps, so they are two deletes and get an entry each. Small
  // still names Rex, although Rex is deleted too.
  mark_deleted(small, ago(3h));  // on its own first,
  mark_deleted(rex, ago(2h));    // then its asset by another action
  // One string for both rows: an equal stamp is what tells that one delete took them. Two calls of
  // ago(1h) would differ and list Young separately.
  const std::string one_delete = ago(1h);
  mark_deleted(mira, one_delete);  // with its variant
  mark_deleted(young, one_delete);
  mark_deleted(cars, ago(4h));
  EXPECT_EQ(lines(f.id), (std::vector<std::string>{"folder:Mira:Asset", "folder:Rex:Asset",
                                                   "folder:Small:Variant of Rex", "folder:Cars:Folder"}));
  // The asset shows its variant's master.
  EXPECT_EQ(listed(f.id)[0].picture, q(fmt::format("SELECT thumb_path FROM images_here WHERE id = '{}'", pic)));
}

TEST_F(Trash, HiddenRunsAndPictureGroups) {
  auto f = film();
  auto s3 = folder(f.id, "scene", "S03");
  // Kept as strings because a run and what was hidden with it are matched by an equal stamp.
  const std::string t1 = ago(1h), t2 = ago(2h), t4 = ago(4h), t5 = ago(5h);
  auto empty = run(f.id, s3);
  hide("runs", empty, t1);  // nothing hidden with it: not listed
  auto one_clip = run(f.id, s3);
  hide("runs", one_clip, t2);
  // Hidden at the run's own stamp, so the clip counts as part of that batch and gives it its name.
  sql(fmt::format("UPDATE videos SET hidden_at = '{}' WHERE id = '{}'", t2, video(f.id, one_clip, s3)));
  // A run makes at most one video, so "{n} videos" never shows.
  auto pictures = run(f.id, std::nullopt);
  hide("runs", pictures, t4);
  // The run belongs to no scene, so "from S03" in the batch's name has to come from the pictures.
  for (int i = 0; i < 3; ++i) hide("images", image(f.id, pictures, s3), t4);
  // One action hid pictures of a visible run in two scenes.
  auto visible = run(f.id, f.s01);
  // The run stays visible, so these pictures are no batch. They are grouped by stamp and scene:
  // one action, but an entry for S01 with one picture and another for S03 with two.
  hide("images", image(f.id, visible, f.s01), t5);
  hide("images", image(f.id, visible, s3), t5);
  hide("images", image(f.id, visible, s3), t5);
  EXPECT_EQ(lines(f.id), (std::vector<std::string>{"batch:Video from S03:", "batch:3 images from S03:Batch",
                                                   "images:1 image from S01:", "images:2 images from S03:"}));
  auto list = listed(f.id);
  // A group has no row of its own, so its id is put together from the stamp and the scene, joined
  // by a bar.
  EXPECT_EQ(list[2].id, t5 + "|" + f.s01);
  EXPECT_EQ(list[3].id, t5 + "|" + s3);
  EXPECT_EQ(list[3].deleted_at, t5);
}

TEST_F(Trash, NotesFilesAndChats) {
  auto f = film();
  auto film_canvas = canvas(f.id, std::nullopt);
  auto scene_canvas = canvas(f.id, f.s01);
  auto gone_canvas = canvas(f.id, f.characters);
  // The canvas itself is deleted, so n5 below must not be listed.
  sql(fmt::format("UPDATE canvases SET deleted_at = 'x' WHERE id = '{}'", gone_canvas));
  // 81 letters, one over the limit, so the name shows 80 and an ellipsis.
  note("n1", f.id, film_canvas, std::string(81, 'w'), ago(2h));
  note("n2", f.id, scene_canvas, "line one\nline two", ago(3h));
  // A note on a picture has no canvas to name, so its detail is just "Note".
  note("n3", f.id, std::nullopt, "on a picture", ago(4h), image(f.id, run(f.id, f.s01), f.s01));
  // A reply isn't listed, even with a stamp that differs from its parent's. The same goes for vn2
  // among the video notes.
  note("n4", f.id, scene_canvas, "a reply", ago(2h), std::nullopt, std::string("n2"));
  note("n5", f.id, gone_canvas, "on a deleted canvas", ago(2h));
  auto clip = video(f.id, run(f.id, f.s01), f.s01);
  // The detail names a video by its seq, which is read back here instead of assumed.
  const std::string seq = q(fmt::format("SELECT seq FROM videos WHERE id = '{}'", clip));
  sql(
      fmt::format("INSERT INTO video_notes (id, video_id, frame, text, author, created_at, updated_at, deleted_at, "
                  "parent_id) VALUES ('vn1', '{0}', 1, 'too dark', 'me', 'x', 'x', '{1}', NULL), ('vn2', '{0}', 1, "
                  "'agreed', 'me', 'x', 'x', '{1}', 'vn1')",
                  clip, ago(5h)));
  // Four files for four outcomes: f1 has a plain relative thumbnail, f2 one that climbs out of the
  // folder, f3 an absolute one, and f4 has in_project 0 and isn't listed at all.
  sql(
      fmt::format("INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_thumb_path, bytes, sha256, "
                  "created_at, deleted_at, in_project) VALUES ('f1', '{0}', 'Script.pdf', 'pdf', 'files/a.pdf', "
                  "'thumbs/a.webp', 1, 'h', 'x', '{1}', 1), ('f2', '{0}', 'Sneaky.pdf', 'pdf', 'files/b.pdf', "
                  "'../../etc/b.webp', 1, 'h', 'x', '{1}', 1), ('f3', '{0}', 'Old.pdf', 'pdf', 'files/c.pdf', "
                  "'/abs/c.webp', 1, 'h', 'x', '{1}', 1), ('f4', '{0}', 'Hidden.pdf', 'pdf', 'files/d.pdf', NULL, 1, "
                  "'h', 'x', '{1}', 0)",
                  f.id, ago(6h)));
  sql("INSERT INTO legacy_paths (tbl, row_id, col, path) VALUES ('project_files', 'f3', 'thumb_path', '/old/c.webp')");
  // c1 has a blank title and is listed as "Chat". c2 has no messages and c3 belongs to another
  // user, so neither appears. c4 is an hour older than c1 and comes last.
  sql(
      fmt::format("INSERT INTO conversations (id, project_id, title, created_at, updated_at, deleted_at, user_id) "
                  "VALUES ('c1', '{0}', '  ', 'x', 'x', '{1}', 'local'), ('c2', '{0}', 'Empty', 'x', 'x', '{1}', "
                  "'local'), ('c3', '{0}', 'Theirs', 'x', 'x', '{1}', 'someone'), ('c4', '{0}', 'Plans', 'x', 'x', "
                  "'{2}', 'local');"
                  "INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id) VALUES "
                  "('m1', 1, 'c1', 'user', '[]', 'x', 'local'), ('m3', 1, 'c3', 'user', '[]', 'x', 'someone'), "
                  "('m4', 1, 'c4', 'user', '[]', 'x', 'local')",
                  f.id, ago(7h), ago(8h)));
  EXPECT_EQ(lines(f.id), (std::vector<std::string>{
                             "note:“" + std::string(80, 'w') + "…”:Note on Film",
                             "note:“line one line two”:Note on S01",
                             "note:“on a picture”:Note",
                             "video_note:“too dark”:Note on v" + seq,
                             "file:Script.pdf:File",
                             "file:Sneaky.pdf:File",
                             "file:Old.pdf:File",
                             "chat:Chat:Chat",
                             "chat:Plans:Chat",
                         }));
  auto list = listed(f.id);
  EXPECT_TRUE(list[0].note);
  // The stored path is relative and is joined to the film's folder.
  EXPECT_EQ(list[4].picture, (dir / f.id).string() + "/thumbs/a.webp");
  EXPECT_EQ(list[5].picture, std::nullopt);   // a path that climbs out of the film folder is never shown
  EXPECT_EQ(list[6].picture, "/old/c.webp");  // the path recorded for an old row
}

TEST_F(Trash, EqualStampsKeepTheOrderOfTheKindsAndTheCutoffIsExclusive) {
  auto f = film();
  // One stamp for all the rows below, so time can't decide the order.
  const std::string t = ago(1h);
  auto s2 = folder(f.id, "scene", "S02");
  mark_deleted(s2, t);
  mark_deleted(folder(f.id, "k_cars", "Cars"), t);
  auto r = run(f.id, f.s01);
  hide("runs", r, t);
  hide("images", image(f.id, r, f.s01), t);
  hide("images", image(f.id, run(f.id, f.s01), f.s01), t);
  note("n1", f.id, std::nullopt, "note", t, image(f.id, run(f.id, f.s01), f.s01));
  std::vector<std::string> kinds;
  for (const auto& e : listed(f.id)) kinds.push_back(e.kind);
  // Folders marked at the stamp hide what shares it: the batch and the group count as theirs.
  EXPECT_EQ(kinds, (std::vector<std::string>{"scene", "folder", "note"}));

  // The same mix in a film without deleted folders, so the batch and the picture group are listed
  // for themselves.
  auto g = film();
  const std::string u = ago(2h);
  auto r2 = run(g.id, g.s01);
  hide("runs", r2, u);
  // Hidden along with its run, so it belongs to the batch; the picture in the next line comes from
  // a visible run and forms a group.
  hide("images", image(g.id, r2, g.s01), u);
  hide("images", image(g.id, run(g.id, g.s01), g.s01), u);
  note("n2", g.id, std::nullopt, "note", u, image(g.id, run(g.id, g.s01), g.s01));
  kinds.clear();
  for (const auto& e : listed(g.id)) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"batch", "images", "note"}));

  std::vector<trash::TrashItem> more;
  // Called directly with the entries' own stamp as the cutoff, which no test through list_trash
  // could hit exactly.
  ASSERT_TRUE(trash::list_more(*db().read(), g.id, u, more));
  EXPECT_TRUE(more.empty());  // a stamp equal to the cutoff is not listed
  ASSERT_TRUE(trash::list_more(*db().read(), g.id, ago(3h), more));
  // The film has three entries, but list_more adds two: it covers only part of what list_trash
  // returns.
  EXPECT_EQ(more.size(), 2u);
}

TEST_F(Trash, DeletedFilmsThePersonMayBringBack) {
  auto mine = film("Mine");
  auto shared = film("Shared");
  auto owned = film("Owned");
  auto old = film("Old");
  sql(fmt::format("UPDATE projects SET deleted_at = '{}' WHERE id = '{}'", ago(1h), mine.id));
  // An editor can't bring a film back, so Shared is left out, while Owned, with the role of owner,
  // is listed.
  sql(fmt::format("UPDATE projects SET deleted_at = '{}', role = 'editor' WHERE id = '{}'", ago(1h), shared.id));
  sql(fmt::format("UPDATE projects SET deleted_at = '{}', role = 'owner' WHERE id = '{}'", ago(2h), owned.id));
  // 31 days is past the thirty-day cutoff, so Old is no longer offered.
  sql(fmt::format("UPDATE projects SET deleted_at = '{}' WHERE id = '{}'", ago(31 * 24h), old.id));
  // Deleted before the listing, so Owned counts 0 scenes: the detail counts live scenes only.
  mark_deleted(owned.s01);
  auto r = run(mine.id, mine.s01);
  image(mine.id, r, mine.s01, quorvella_test::at(2));
  // The film has two pictures, and the liked one is expected to stand for it.
  auto liked = image(mine.id, r, mine.s01, quorvella_test::at(1));
  sql(fmt::format("UPDATE images SET liked = 1 WHERE id = '{}'", liked));
  auto list = trash::project_trash(db());
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list.value().size(), 2u);
  EXPECT_EQ(list.value()[0].name, "Mine");
  EXPECT_EQ(list.value()[0].detail, "Project · 1 scene");
  EXPECT_EQ(list.value()[0].picture, q(fmt::format("SELECT thumb_path FROM images_here WHERE id = '{}'", liked)));
  EXPECT_EQ(list.value()[1].detail, "Project · 0 scenes");
  EXPECT_EQ(list.value()[1].kind, "project");
}

}  // namespace
