// Putting Trash entries back: each kind, what comes back first, and the refusals.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/scenes.hpp"
#include "core/repo/trash.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

using quorvella_test::refusal;

namespace trash = quorvella_core::repo::trash;
namespace scenes = quorvella_core::repo::scenes;
using quorvella_core::Error;
using Ids = std::vector<std::string>;

// Stamps such as "s0" and "s1" stand in for times. Restoring compares them to tell what was
// deleted together, so the tests give equal stamps to rows that belong to one action.
class Restore : public quorvella_test::Repo {
 protected:
  // Restores and expects success. On a refusal the test is marked failed but goes on with an empty
  // answer; the message, and with it r.error(), is only built in that case.
  trash::Restored back(const std::string& project, const std::string& kind, const std::string& id) const {
    auto r = trash::restore_trash(db(), project, kind, id);
    EXPECT_TRUE(r) << kind << ": " << r.error().to_string();
    return r ? std::move(r).value() : trash::Restored{};
  }

  // Folder S02 of `film` with one run and its picture, both hidden by stamp "s0", and S02 then
  // deleted.
  struct DeletedBatch {
    std::string folder, run, picture;
  };
  DeletedBatch deleted_batch(const quorvella_test::Film& f) {
    DeletedBatch b;
    b.folder = folder(f.id, "scene", "S02");
    b.run = run(f.id, b.folder);
    b.picture = image(f.id, b.run, b.folder);
    // Both are hidden before the folder is deleted, so they keep "s0" as their own stamp and the
    // folder's return alone doesn't make them visible.
    hide("runs", b.run, "s0");
    hide("images", b.picture, "s0");
    EXPECT_TRUE(scenes::delete_scene(db(), f.id, b.folder));
    return b;
  }
};

TEST_F(Restore, AVariantBringsItsLaterDeletedAssetBackFirst) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto old = folder(f.id, "variant", "Old", mira);
  auto young = folder(f.id, "variant", "Young", mira);
  sql(
      fmt::format("INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at, deleted_at) VALUES "
                  "('cnv_m', '{}', '{}', 'x', 'x', 's2')",
                  f.id, mira));
  // Old went first, on its own. Mira and Young went later under one stamp, as did the canvas
  // above. Restoring Old needs Mira live, and Mira brings back what carries her "s2".
  mark_deleted(old, "s1");
  mark_deleted(mira, "s2");
  mark_deleted(young, "s2");
  auto r = back(f.id, "folder", old);
  EXPECT_TRUE(r.folders_back && r.canvas_back);
  EXPECT_EQ(deleted_at(mira), "live");
  EXPECT_EQ(deleted_at(young), "live");  // deleted with its asset, back with it
  EXPECT_EQ(deleted_at(old), "live");
  EXPECT_EQ(q("SELECT COALESCE(deleted_at, 'live') FROM canvases WHERE id = 'cnv_m'"), "live");
}

TEST_F(Restore, OnlyAVariantBringsBackItsParent) {
  auto f = film();
  auto cars = folder(f.id, "k_cars", "Cars");
  auto taxi = folder(f.id, "asset", "Taxi", cars);
  mark_deleted(taxi, "s1");
  mark_deleted(cars, "s2");
  // Same stamps as with the variant above, but an asset comes back alone: its parent keeps "s2".
  back(f.id, "folder", taxi);
  EXPECT_EQ(deleted_at(taxi), "live");
  EXPECT_EQ(deleted_at(cars), "s2");
}

// Rows pulled from another computer can make parents that loop: the walk up ends there.
TEST_F(Restore, VariantsWhoseParentsLoopComeBackWithoutEndlessWalking) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto old = folder(f.id, "variant", "Old", mira);
  auto young = folder(f.id, "variant", "Young", old);
  // Now old points to young and young to old, so going up from old meets young and then old again.
  // Mira is no longer on the way, and a walk without a check for folders already seen would not
  // end.
  sql(fmt::format("UPDATE scenes SET parent_id = '{}' WHERE id = '{}'", young, old));
  mark_deleted(old, "s1");
  mark_deleted(young, "s2");
  back(f.id, "folder", old);
  EXPECT_EQ(deleted_at(old), "live");
  EXPECT_EQ(deleted_at(young), "live");
}

TEST_F(Restore, ATakenNameOrCodeIsRefusedWithTheTrashsSentence) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  mark_deleted(mira, "s1");
  // The clash is found although the case differs and the new folder sits under another parent, so
  // names are compared without case and across parents.
  folder(f.id, "asset", "mira", f.props);
  EXPECT_EQ(refusal(trash::restore_trash(db(), f.id, "folder", mira).error()),
            "Mira already exists. Rename it, then Restore.");
  EXPECT_EQ(deleted_at(mira), "s1");

  auto s2 = folder(f.id, "scene", "S02");
  // Once S02 is deleted its code is free for a new scene, and that new scene is what then blocks
  // the old one.
  ASSERT_TRUE(scenes::delete_scene(db(), f.id, s2));
  folder(f.id, "scene", "S02");
  EXPECT_EQ(refusal(trash::restore_trash(db(), f.id, "scene", s2).error()),
            "S02 already exists. Rename it, then Restore.");

  // The first and third rows name a live folder and the live film, the others ids, kinds or keys
  // that match nothing. All are refused with a sentence and none passes silently, also an images
  // key without its bar.
  for (const auto& [kind, id, sentence] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"folder", f.s01, "That isn't in Trash anymore"},
           {"folder", "scn_none", "That isn't in Trash anymore"},
           {"project", f.id, "That isn't in Trash anymore"},
           {"elsewhere", "x", "That isn't in Trash anymore"},
           {"images", "no-bar", "That isn't in Trash anymore"},
           {"note", "n_none", "That note isn't in Trash anymore"},
           {"video_note", "n_none", "That note isn't in Trash anymore"},
           {"chat", "c_none", "That chat isn't in Trash anymore"},
           {"file", "f_none", "That file isn't in Trash anymore"},
           {"batch", "run_none", "That batch isn't in this project"}}) {
    EXPECT_EQ(refusal(trash::restore_trash(db(), f.id, kind, id).error()), sentence) << kind;
  }
}

TEST_F(Restore, APictureGroupBringsBackItsLaterDeletedSceneFirst) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  auto scene_run = run(f.id, s2);
  image(f.id, scene_run, s2);
  // This run belongs to S01 but has a picture filed in S02, which is enough to count it among
  // S02's runs below.
  auto other_run = run(f.id, f.s01);
  auto grouped = image(f.id, other_run, s2);
  hide("images", grouped, "s0");
  ASSERT_TRUE(scenes::delete_scene(db(), f.id, s2));
  // The key is the stamp the pictures were hidden with, a bar and the folder id. The folder is
  // deleted at this point, so it has to come back before the group.
  auto r = back(f.id, "images", "s0|" + s2);
  // The scene's runs (other_run has a picture there), then the group's.
  ASSERT_EQ(r.runs_back.size(), 3u);
  // The first two are compared as a set because their order isn't fixed here. The size check above
  // must stop the test, or begin() + 2 and [2] could reach past the end.
  EXPECT_EQ(std::set<std::string>(r.runs_back.begin(), r.runs_back.begin() + 2),
            (std::set<std::string>{scene_run, other_run}));
  EXPECT_EQ(r.runs_back[2], other_run);
  EXPECT_EQ(deleted_at(s2), "live");
  EXPECT_EQ(hidden("images", grouped), "visible");

  // A key ending in "|" stands for pictures in no folder; one already visible changes nothing.
  auto loose = image(f.id, other_run, std::nullopt);
  hide("images", loose, "s9");
  EXPECT_EQ(back(f.id, "images", "s9|").runs_back, Ids{other_run});
  // The second call succeeds with an empty list, unlike a file restored twice, which is refused.
  EXPECT_EQ(back(f.id, "images", "s9|").runs_back, Ids{});
}

TEST_F(Restore, ABatchComesBackWithItsFolder) {
  auto f = film();
  // Unpacked in the order of the struct's fields: folder, run, picture.
  auto [s2, batch, pic] = deleted_batch(f);
  auto r = back(f.id, "batch", batch);
  // The answer isn't freed of duplicates: the same run is listed once for each of the two steps.
  EXPECT_EQ(r.runs_back, (Ids{batch, batch}));  // the scene's runs, then the batch itself
  EXPECT_EQ(hidden("runs", batch), "visible");
  EXPECT_EQ(hidden("images", pic), "visible");
}

TEST_F(Restore, NotesChatsAndFiles) {
  auto f = film();
  // Each pair differs in one thing. Card nd1 has another stamp than its note and nd2 the same;
  // chat c1 is the local user's and c2 someone else's; message m2 was deleted before its chat.
  sql(fmt::format(
      "INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv', '{0}', 'x', 'x');"
      "INSERT INTO canvas_nodes (id, canvas_id, kind, created_at, updated_at, deleted_at) VALUES "
      "('nd1', 'cnv', 'group', 'x', 'x', 'other'), ('nd2', 'cnv', 'group', 'x', 'x', 's1');"
      "INSERT INTO notes (id, project_id, canvas_id, node_id, x, y, text, author, created_at, updated_at, deleted_at) "
      "VALUES ('n1', '{0}', 'cnv', 'nd1', 0, 0, 't', 'me', 'x', 'x', 's1'), ('n2', '{0}', 'cnv', 'nd2', 0, 0, 't', "
      "'me', 'x', 'x', 's1');"
      "INSERT INTO conversations (id, project_id, created_at, updated_at, deleted_at, user_id) VALUES "
      "('c1', '{0}', 'x', 'x', 's2', 'local'), ('c2', '{0}', 'x', 'x', 's2', 'someone');"
      "INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, deleted_at, user_id) VALUES "
      "('m1', 1, 'c1', 'user', '[]', 'x', 's2', 'local'), ('m2', 2, 'c1', 'user', '[]', 'x', 'earlier', 'local');"
      "INSERT INTO project_files (id, project_id, name, kind, rel_path, bytes, sha256, created_at, deleted_at) "
      "VALUES ('f1', '{0}', 'a', 'pdf', 'files/a', 1, 'h', 'x', 's3')",
      f.id));
  auto clip = video(f.id, run(f.id, f.s01), f.s01);
  // v2 and v3 are replies to v1. Only v2 shares its stamp, so only v2 may return with it.
  sql(
      fmt::format("INSERT INTO video_notes (id, video_id, frame, text, author, created_at, updated_at, deleted_at, "
                  "parent_id) VALUES ('v1', '{0}', 1, 't', 'me', 'x', 'x', 's4', NULL), ('v2', '{0}', 1, 't', 'me', "
                  "'x', 'x', 's4', 'v1'), ('v3', '{0}', 1, 't', 'me', 'x', 'x', 'later', 'v1')",
                  clip));

  // The canvas is reported as changed for the note alone, though its card stays deleted.
  EXPECT_TRUE(back(f.id, "note", "n1").canvas_back);
  back(f.id, "note", "n2");
  // A card deleted by another action stays deleted; one taken with the note comes back.
  EXPECT_EQ(q("SELECT id || ':' || COALESCE(deleted_at, 'live') FROM canvas_nodes ORDER BY id"), "nd1:other,nd2:live");

  // c2 is in Trash, but under another user, and gets the same sentence as a chat that doesn't
  // exist.
  EXPECT_EQ(refusal(trash::restore_trash(db(), f.id, "chat", "c2").error()), "That chat isn't in Trash anymore");
  EXPECT_TRUE(back(f.id, "chat", "c1").chats_back);
  EXPECT_EQ(q("SELECT id || ':' || COALESCE(deleted_at, 'live') FROM messages ORDER BY id"), "m1:live,m2:earlier");

  EXPECT_TRUE(back(f.id, "file", "f1").documents_back);
  EXPECT_EQ(refusal(trash::restore_trash(db(), f.id, "file", "f1").error()), "That file isn't in Trash anymore");

  // The answer carries the id of the clip the note is on, where other kinds set a flag.
  EXPECT_EQ(back(f.id, "video_note", "v1").video_back, clip);
  EXPECT_EQ(q("SELECT id || ':' || COALESCE(deleted_at, 'live') FROM video_notes ORDER BY id"),
            "v1:live,v2:live,v3:later");
}

TEST_F(Restore, OnlyTheOwnerBringsAFilmBack) {
  auto f = film();
  // The same deleted row is refused as 'editor' and accepted as 'owner' below, so the role alone
  // decides.
  sql(fmt::format("UPDATE projects SET deleted_at = 'x', role = 'editor' WHERE id = '{}'", f.id));
  EXPECT_EQ(refusal(trash::restore_project(db(), f.id).error()), "Only the film's owner can do that.");
  sql(fmt::format("UPDATE projects SET role = 'owner' WHERE id = '{}'", f.id));
  ASSERT_TRUE(trash::restore_project(db(), f.id));
  EXPECT_EQ(q(fmt::format("SELECT COALESCE(deleted_at, 'live') FROM projects WHERE id = '{}'", f.id)), "live");
  EXPECT_TRUE(trash::restore_project(db(), f.id));  // a live film passes unchanged
  EXPECT_EQ(refusal(trash::restore_project(db(), "prj_none").error()), "That project isn't in Trash anymore");
}

// The folder comes back in a unit of its own: when the batch or the pictures then fail, the
// folder stays back and a second try brings the rest.
TEST_F(Restore, AFailureAfterTheFolderCameBackLeavesTheFolderBack) {
  auto f = film();
  auto [s2, batch, pic] = deleted_batch(f);
  // The condition on 's0' lets the folder's own restore pass and stops only the update that makes
  // the batch visible.
  sql("CREATE TEMP TRIGGER fail_batch BEFORE UPDATE OF hidden_at ON runs WHEN OLD.hidden_at = 's0' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // Called directly, since back() would count the refusal as a test failure.
  auto r = trash::restore_trash(db(), f.id, "batch", batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "database: injected");
  EXPECT_EQ(deleted_at(s2), "live");
  EXPECT_EQ(hidden("runs", batch), "s0");
  sql("DROP TRIGGER fail_batch");
  // The folder is live by now, so the run is listed once, not twice as when folder and batch
  // return in one call.
  EXPECT_EQ(back(f.id, "batch", batch).runs_back, Ids{batch});
  EXPECT_EQ(hidden("runs", batch), "visible");

  // The same for a picture group. S02 is live again after the first half, so it can be deleted a
  // second time, with the picture hidden beforehand under its own stamp "s1".
  auto other_run = run(f.id, f.s01);
  auto grouped = image(f.id, other_run, s2);
  hide("images", grouped, "s1");
  ASSERT_TRUE(scenes::delete_scene(db(), f.id, s2));
  sql("CREATE TEMP TRIGGER fail_images BEFORE UPDATE OF hidden_at ON images WHEN OLD.hidden_at = 's1' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The folder is committed before the pictures are tried, so the failure leaves S02 live and the
  // picture still at "s1".
  auto g = trash::restore_trash(db(), f.id, "images", "s1|" + s2);
  ASSERT_FALSE(g);
  EXPECT_EQ(deleted_at(s2), "live");
  EXPECT_EQ(hidden("images", grouped), "s1");
  sql("DROP TRIGGER fail_images");
  EXPECT_TRUE(trash::restore_trash(db(), f.id, "images", "s1|" + s2));
  EXPECT_EQ(hidden("images", grouped), "visible");
}

}  // namespace
