// Removing marked rows for good: a whole local film, or what was marked before a cutoff.
#include "core/repo/purge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/core/repo/fixture.hpp"

namespace {

namespace purge = quorvella_core::repo::purge;
using quorvella_core::Error;
using quorvella_test::at;

// Rows are named by a one-letter prefix plus the folder id, so a test can reach the canvas, card,
// note, chat or file of a folder without keeping handles. Call fill once per folder id, since a
// second call would insert the same ids again.
class Purge : public quorvella_test::Repo {
 protected:
  // A canvas on the folder with a card, a note on the card and a chat with a turn and a step.
  void fill(const std::string& project, const std::string& folder_id, const std::string& deleted_at = "") {
    // The mark goes into the SQL as a finished literal, so the quotes are added here and NULL
    // stays bare. With no stamp given, the rows are live.
    const std::string mark = deleted_at.empty() ? "NULL" : "'" + deleted_at + "'";
    const std::string k = folder_id;
    // Parents come before children: canvas, card, note, then chat, message, turn, step. Only the
    // canvas names the folder (scene_id takes the folder id). The chat and the file hang on the
    // project alone, so they don't go when the folder goes, and the cutoff test counts them apart.
    sql(fmt::format(
        "INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at, deleted_at) VALUES ('c_{0}', '{1}', "
        "'{0}', 'x', 'x', {2});"
        "INSERT INTO canvas_nodes (id, canvas_id, kind, created_at, updated_at, deleted_at) VALUES ('n_{0}', 'c_{0}', "
        "'group', 'x', 'x', {2});"
        "INSERT INTO notes (id, project_id, canvas_id, node_id, x, y, text, author, created_at, updated_at, "
        "deleted_at) VALUES ('t_{0}', '{1}', 'c_{0}', 'n_{0}', 0, 0, 't', 'me', 'x', 'x', {2});"
        "INSERT INTO conversations (id, project_id, created_at, updated_at, deleted_at) VALUES ('v_{0}', '{1}', 'x', "
        "'x', {2});"
        "INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, deleted_at) VALUES "
        "('m_{0}', 1, 'v_{0}', 'user', '[]', 'x', {2});"
        "INSERT INTO chat_turns (id, seq, conversation_id, started_at, deleted_at) VALUES ('u_{0}', 1, 'v_{0}', 'x', "
        "{2});"
        "INSERT INTO chat_steps (id, seq, turn_id, icon, title, state, at, deleted_at) VALUES ('p_{0}', 1, 'u_{0}', "
        "'i', 't', 'done', 'x', {2});"
        "INSERT INTO project_files (id, project_id, name, kind, rel_path, bytes, sha256, created_at, deleted_at) "
        "VALUES ('f_{0}', '{1}', 'a', 'pdf', 'files/a', 1, 'h', 'x', {2});",
        k, project, mark));
  }
  // The default condition "1" is true for every row, so a bare table name counts the whole table.
  // The count comes back as text, hence the comparisons with "0" and not 0.
  std::string count(const std::string& table, const std::string& where = "1") const {
    return q(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table, where));
  }
  // A snapshot to compare before and after a call. It holds row counts only: a row gone or added
  // shows up, a changed column doesn't.
  std::string everything() const {
    std::string out;
    for (const char* t :
         {"projects", "scenes", "images", "runs", "videos", "canvases", "canvas_nodes", "notes", "conversations",
          "messages", "chat_turns", "chat_steps", "project_files", "events", "generator_state"}) {
      out += std::string(t) + "=" + count(t) + " ";
    }
    return out;
  }
};

// Two films get the same filling and one is purged, so the other proves that the deletes are held
// to one project.
TEST_F(Purge, AWholeLocalFilmGoesAndAnAccountFilmIsTheServers) {
  auto f = film();
  auto kept = film();
  auto r = run(f.id, f.s01);
  image(f.id, r, f.s01);
  auto clip = video(f.id, r, f.s01);
  // A video note names its video but no project. It can go only by way of the clip, and the check
  // below counts the whole table.
  sql(
      fmt::format("INSERT INTO video_notes (id, video_id, frame, text, author, created_at, updated_at) VALUES "
                  "('vn', '{}', 1, 't', 'me', 'x', 'x')",
                  clip));
  // The clip was made by run r, and now r names the clip too. The two rows point at each other, so
  // no order of deleting runs and videos is free of a row that still points at a deleted one.
  sql(fmt::format("UPDATE runs SET frame_of_video_id = '{}' WHERE id = '{}'", clip, r));
  sql(fmt::format("INSERT INTO run_references (run_id, position, image_id) VALUES ('{}', 0, 'x')", r));
  sql(fmt::format("INSERT INTO events (project_id, ts, kind) VALUES ('{}', 'x', 'liked')", f.id));
  draft(f.id, "prompt");
  fill(f.id, f.s01);
  fill(kept.id, kept.s01);

  auto done = purge::purge(db(), purge::Film{f.id});
  ASSERT_TRUE(done) << done.error().to_string();
  // A whole film reports 0 folders and 0 rows although many went. The cutoff purge is the one that
  // fills these counts, with 2 and 5 in the next test.
  EXPECT_EQ(done.value().folders, 0);
  EXPECT_EQ(done.value().rows, 0);
  for (const char* t : {"scenes", "images", "runs", "videos", "canvases", "notes", "conversations", "project_files",
                        "generator_state", "events"}) {
    EXPECT_EQ(count(t, fmt::format("project_id = '{}'", f.id)), "0") << t;
  }
  EXPECT_EQ(count("projects", fmt::format("id = '{}'", f.id)), "0");
  // Cards and steps carry no project_id, so they are looked up by the ids fill gave them.
  EXPECT_EQ(count("canvas_nodes", "id = 'n_" + f.s01 + "'"), "0");
  EXPECT_EQ(count("chat_steps", "id = 'p_" + f.s01 + "'"), "0");
  // Counted without a filter, so the purge may not leave an event of its own behind either.
  EXPECT_EQ(count("events"), "0");
  EXPECT_EQ(count("video_notes"), "0");
  // fill adds no folders, so these five are the ones film() makes.
  EXPECT_EQ(count("scenes", fmt::format("project_id = '{}'", kept.id)), "5");
  EXPECT_EQ(count("canvas_nodes"), "1");

  // An empty film goes without error; an account film or a missing one is refused.
  auto empty = film();
  sql(fmt::format("DELETE FROM scenes WHERE project_id = '{}'", empty.id));
  EXPECT_TRUE(purge::purge(db(), purge::Film{empty.id}));
  sql(fmt::format("UPDATE projects SET account_id = 'acc' WHERE id = '{}'", kept.id));
  // Taken after the kept film got its account, so the comparison below covers only the two refused
  // calls.
  const std::string before = everything();
  // An account film and an unknown id get the same error with the id in its text, so a caller
  // can't tell the two apart by it.
  for (const std::string& id : {kept.id, std::string("prj_none")}) {
    auto refused = purge::purge(db(), purge::Film{id});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(Error::Kind::Other));
    EXPECT_EQ(*refused.error().text(),
              fmt::format("purge: {} isn't a project on this computer only; the server purges it", id));
  }
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(purge::account_projects(db()).value(), std::set<std::string>{kept.id});
}

TEST_F(Purge, RowsMarkedBeforeTheCutoffGoInLocalFilmsOnly) {
  // The cutoff itself is excluded. Marks at 40 and 50 are before 100 and go, while S03 at exactly
  // 100 and the asset at 110 stay.
  const std::string cutoff = at(100);
  auto f = film();
  auto asset = folder(f.id, "asset", "Mira", f.characters);
  auto variant = folder(f.id, "variant", "Old", asset);
  auto s2 = folder(f.id, "scene", "S02");
  auto at_cutoff = folder(f.id, "scene", "S03");
  mark_deleted(variant, at(40));  // on its own, long ago
  mark_deleted(asset, at(110));   // later: stays
  mark_deleted(s2, at(50));
  mark_deleted(at_cutoff, cutoff);
  // Neither the run nor the picture is marked. Both must outlive S02 and only lose their link to
  // it.
  auto r = run(f.id, s2);
  auto pic = image(f.id, r, s2);
  fill(f.id, s2, at(50));  // the canvas goes with the folder; the rest by their own marks
  fill(f.id, at_cutoff, cutoff);
  auto theirs = film();
  // Everything marked in this film is from at(1), far before the cutoff, so only the account can
  // be what keeps it.
  sql(fmt::format("UPDATE projects SET account_id = 'acc' WHERE id = '{}'", theirs.id));
  auto their_scene = folder(theirs.id, "scene", "S02");
  mark_deleted(their_scene, at(1));
  fill(theirs.id, their_scene, at(1));

  auto done = purge::purge(db(), purge::Before{cutoff});
  ASSERT_TRUE(done) << done.error().to_string();
  // The two folders are the variant and S02. The variant goes although its asset stays: each
  // folder is judged by its own mark, not by its parent's.
  EXPECT_EQ(done.value().folders, 2);
  // The canvas, node and note went with S02; its chat's step, turn, message, chat and file
  // by their marks (five rows).
  EXPECT_EQ(done.value().rows, 5);
  EXPECT_EQ(count("scenes", fmt::format("id IN ('{}', '{}')", variant, s2)), "0");
  EXPECT_EQ(count("scenes", fmt::format("id IN ('{}', '{}', '{}')", asset, at_cutoff, their_scene)), "3");
  // COALESCE turns the cleared scene_id into 'none', so the answer also shows that the row is
  // still there.
  EXPECT_EQ(q(fmt::format("SELECT COALESCE(scene_id, 'none') FROM images WHERE id = '{}'", pic)), "none");
  EXPECT_EQ(q(fmt::format("SELECT COALESCE(scene_id, 'none') FROM runs WHERE id = '{}'", r)), "none");
  EXPECT_EQ(count("canvases", "id = 'c_" + s2 + "'"), "0");
  EXPECT_EQ(count("canvas_nodes"), "2");  // at the cutoff, and the account film's
  // Again the chat marked at the cutoff and the account film's; only S02's chat was old enough.
  EXPECT_EQ(count("conversations"), "2");
}

// The marked folder and filling give both forms of purge something to delete, so a failure can
// interrupt real work in each.
TEST_F(Purge, AFailureAnywhereLeavesEveryRow) {
  auto f = film();
  mark_deleted(f.s01, at(1));
  fill(f.id, f.characters, at(1));
  const std::string before = everything();
  for (const char* table : {"projects", "project_files"}) {
    // RAISE(ABORT) undoes only the statement that hit it, and earlier deletes stay unless the
    // purge rolls back as a whole. The film purge has to delete the project row and the cutoff
    // purge the file marked at(1), so each meets a trigger.
    sql(fmt::format("CREATE TEMP TRIGGER refuse_{0} BEFORE DELETE ON {0} BEGIN SELECT RAISE(ABORT, 'no'); END", table));
  }
  EXPECT_FALSE(purge::purge(db(), purge::Film{f.id}));
  EXPECT_EQ(everything(), before);
  EXPECT_FALSE(purge::purge(db(), purge::Before{at(100)}));
  EXPECT_EQ(everything(), before);
}

}  // namespace
