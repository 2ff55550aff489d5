// Undo of a video's like, marks and notes: exactly the snapshot comes back, only from rows of
// that video, signed as stored and changed only as the authorship rules allow.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/videos.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace json = quorvella_base::json;
namespace videos = quorvella_core::repo::videos;
using quorvella_test::at;
using quorvella_test::refusal;
using Ids = std::vector<std::string>;

// Most tests take a snapshot, change the video and restore it, then compare the stored state as
// one text. The person is signed in from the start, because restoring a note depends on who wrote
// it and who is asking.
class VideoUndo : public quorvella_test::VideoRecords {
 protected:
  VideoUndo() { sql("INSERT INTO settings (key, value) VALUES ('user_id', 'u_ada')"); }
  // Live marks as "id:in-out" and live notes as "id:mark:frame:text:author", in id order; then the like.
  std::string state() const {
    return q(fmt::format("SELECT id || ':' || in_frame || '-' || out_frame FROM video_marks WHERE video_id = '{0}' AND "
                         "deleted_at IS NULL ORDER BY id",
                         v)) +
           " / " +
           q(fmt::format(
               "SELECT id || ':' || IFNULL(mark_id, '-') || ':' || frame || ':' || text || ':' || author FROM "
               "video_notes WHERE video_id = '{0}' AND deleted_at IS NULL ORDER BY id",
               v)) +
           " / " + q(fmt::format("SELECT liked || ':' || IFNULL(liked_at, '-') FROM videos WHERE id = '{}'", v));
  }
  // Compares the state before and after the call, so each refusal also proves that nothing was
  // written halfway.
  std::string refused(const videos::VideoSnapshot& s) {
    const std::string before = state();
    auto r = videos::video_restore(db(), f.id, s);
    EXPECT_EQ(state(), before);
    return r ? "restored" : refusal(r.error());
  }
};

TEST_F(VideoUndo, ExactlyTheSnapshotComesBack) {
  auto a = videos::mark_set(db(), f.id, v, 10, 20, "Ada").value().marks.at(0).id;
  videos::mark_set(db(), f.id, v, 40, 50, "Ada").value();
  auto b = q("SELECT id FROM video_marks WHERE in_frame = 40");
  auto on_a = videos::note_add(db(), f.id, v, a, 12, std::nullopt, "on a", "Ada").value();
  // The frame 0 given here isn't kept: the reply takes mark a and frame 12 from its parent.
  auto reply = videos::note_add(db(), f.id, v, std::nullopt, 0, on_a.id, "reply", "Ada").value();
  auto snapshot = videos::video_snapshot(db(), f.id, v).value();
  ASSERT_EQ(snapshot.marks.size(), 2u);
  ASSERT_EQ(snapshot.notes.size(), 2u);
  const std::string then = state();

  // A goes (its note stays on frame 10), B moves, C comes with a note, and a text changes.
  videos::mark_remove(db(), f.id, a).value();
  videos::mark_trim(db(), f.id, b, 60, 70).value();
  // This mark and its note aren't in the snapshot, so the restore has to take them away as well as
  // bring others back.
  auto c = videos::mark_set(db(), f.id, v, 90, 95, "Ada").value();
  auto c_id = q("SELECT id FROM video_marks WHERE in_frame = 90");
  videos::note_add(db(), f.id, v, c_id, 92, std::nullopt, "on c", "Ada").value();
  videos::note_edit(db(), f.id, on_a.id, "changed").value();
  (void)c;

  // Replies first in the snapshot: the parent is still put back first.
  std::reverse(snapshot.notes.begin(), snapshot.notes.end());
  auto restored = videos::video_restore(db(), f.id, snapshot).value();
  // The text includes the time of the like. The video stayed liked throughout, so the restore must
  // leave that time alone.
  EXPECT_EQ(state(), then);
  ASSERT_EQ(restored.marks.size(), 2u);
  // The removed mark comes back under its old id, which lets its notes point to it again.
  EXPECT_EQ(restored.marks[0].id, a);
  // Two notes are live, but the count leaves out the reply.
  EXPECT_EQ(restored.note_count, 1);
  // The later mark ends like a removed one: its row stays, with deleted_at set.
  EXPECT_EQ(q(fmt::format("SELECT deleted_at IS NOT NULL FROM video_marks WHERE id = '{}'", c_id)), "1");
  (void)reply;
}

TEST_F(VideoUndo, TheLikeComesBackAsItWas) {
  // Taken before anything happened, so it holds no like and no marks.
  auto unliked = videos::video_snapshot(db(), f.id, v).value();
  // Placing a mark also likes the video, so the next snapshot has both.
  videos::mark_set(db(), f.id, v, 1, 2, "Ada").value();
  auto liked = videos::video_snapshot(db(), f.id, v).value();
  videos::set_video_liked(db(), f.id, v, false).value();
  auto back = videos::video_restore(db(), f.id, liked).value();
  EXPECT_TRUE(back.liked);
  // The snapshot carries the like without its time, so this only asks for a time later than the
  // ones the fixture uses.
  EXPECT_GT(*back.liked_at, at(9));
  EXPECT_EQ(back.marks.size(), 1u);
  // Going back to the first snapshot clears the like together with its time, and ends the mark
  // too.
  auto cleared = videos::video_restore(db(), f.id, unliked).value();
  EXPECT_FALSE(cleared.liked);
  EXPECT_EQ(cleared.liked_at, std::nullopt);
  EXPECT_TRUE(cleared.marks.empty());
}

TEST_F(VideoUndo, OnlyThisVideosMarksAndNotesComeBack) {
  auto m = video_mark(v, 10, 20);
  // Signed with the id of the person restoring, so the refusals below come from the check on the
  // video and not from the authorship rules.
  auto note = video_note(v, m, 12, std::nullopt, "Ada", "u_ada");
  auto good = videos::video_snapshot(db(), f.id, v).value();
  auto other = video(f.id, run(f.id, f.s01), f.s01);
  auto their_mark = video_mark(other, 1, 2);
  auto their_note = video_note(other, std::nullopt, 1, std::nullopt, "Ada", "u_ada");

  // Changes one field in a fresh copy each time, so each refusal has a single cause.
  auto with = [&](auto&& change) {
    auto s = good;
    change(s);
    return s;
  };
  const std::string foreign = "That undo belongs to another video";
  EXPECT_EQ(refused(with([&](videos::VideoSnapshot& s) { s.notes[0].id = their_note; })), foreign);
  // The note's id is right and only the video it names is wrong, which is enough to refuse the
  // whole snapshot.
  EXPECT_EQ(refused(with([&](videos::VideoSnapshot& s) { s.notes[0].video_id = other; })), foreign);
  EXPECT_EQ(refused(with([&](videos::VideoSnapshot& s) { s.marks[0].id = their_mark; })), foreign);
  // The links are checked too: a note of this video may not point to a mark or a parent on another
  // one.
  EXPECT_EQ(refused(with([&](videos::VideoSnapshot& s) { s.notes[0].mark_id = their_mark; })), foreign);
  EXPECT_EQ(refused(with([&](videos::VideoSnapshot& s) { s.notes[0].parent_id = their_note; })), foreign);
  // An id that was never stored is refused as well: undo brings back rows that exist and doesn't
  // create new ones.
  EXPECT_EQ(refused(with([&](videos::VideoSnapshot& s) { s.notes[0].id = "vnote_never"; })), foreign);
  EXPECT_EQ(refused(with([&](videos::VideoSnapshot& s) { s.marks[0].id = "mark_never"; })), foreign);
  hide("videos", v);
  // This snapshot restored without change would be valid; it is refused because the video itself
  // is deleted.
  EXPECT_EQ(refused(good), "That video was deleted");
  (void)note;
}

TEST_F(VideoUndo, NotesComeBackSignedAsStoredAndOnlyAsThePersonMayChangeThem) {
  // An editor may change their own notes but not the text of others, so both sides of the rule can
  // be seen in one film.
  sql(fmt::format("UPDATE projects SET account_id = 'acc', role = 'editor' WHERE id = '{}'", f.id));
  auto mine = video_note(v, std::nullopt, 5, std::nullopt, "Ada", "u_ada", at(1));
  auto bobs = video_note(v, std::nullopt, 6, std::nullopt, "Bob", "u_bob", at(2));
  auto snapshot = videos::video_snapshot(db(), f.id, v).value();

  // The page can't rename the author of a note it puts back.
  auto forged = snapshot;
  for (auto& n : forged.notes) {
    n.author = "Mallory";
    n.author_id = "u_mallory";
  }
  sql(fmt::format("UPDATE video_notes SET deleted_at = 'x' WHERE id = '{}'", mine));
  // Only Ada's note has to be brought back. Bob's is as the snapshot has it, so the restore
  // doesn't count as changing his note and an editor may do it.
  ASSERT_TRUE(videos::video_restore(db(), f.id, forged));
  EXPECT_EQ(q("SELECT author || ':' || author_id FROM video_notes ORDER BY created_at"), "Ada:u_ada,Bob:u_bob");

  // Bob's text changed back, Bob's later note deleted, Bob's deleted note brought back: an
  // editor may do none of these; an admin may delete and bring back but not change the text.
  const std::string no_edit = "Only Bob can change this note";
  const std::string no_delete = "Only Bob or someone with full access can delete this note";
  videos::note_edit(db(), f.id, mine, "mine changed").value();
  ASSERT_TRUE(videos::video_restore(db(), f.id, snapshot));  // only my own note changes
  // Written directly, past the authorship rules, so that the restore would have to change Bob's
  // text back.
  sql(fmt::format("UPDATE video_notes SET text = 'bob changed' WHERE id = '{}'", bobs));
  EXPECT_EQ(refused(snapshot), no_edit);
  // Puts the text back as the snapshot has it, so the next refusal comes from the later note
  // alone.
  sql(fmt::format("UPDATE video_notes SET text = 'note {0}' WHERE id = '{0}'", bobs));
  // Not in the snapshot, so restoring means deleting it.
  auto later = video_note(v, std::nullopt, 7, std::nullopt, "Bob", "u_bob", at(3));
  EXPECT_EQ(refused(snapshot), no_delete);
  sql(fmt::format("UPDATE projects SET role = 'admin' WHERE id = '{}'", f.id));
  // With the admin role the same snapshot is accepted, and Bob's later note is deleted.
  ASSERT_TRUE(videos::video_restore(db(), f.id, snapshot));
  EXPECT_EQ(q(fmt::format("SELECT deleted_at IS NOT NULL FROM video_notes WHERE id = '{}'", later)), "1");
  sql(fmt::format("UPDATE projects SET role = 'editor' WHERE id = '{}'", f.id));
  // Bringing a deleted note back falls under the same rule as deleting it, so the editor gets the
  // sentence about deleting.
  sql(fmt::format("UPDATE video_notes SET deleted_at = 'x' WHERE id = '{}'", bobs));
  EXPECT_EQ(refused(snapshot), no_delete);
  sql(fmt::format("UPDATE projects SET role = 'viewer' WHERE id = '{}'", f.id));
  EXPECT_EQ(refused(snapshot), "You can view this film");
}

TEST_F(VideoUndo, ASnapshotReadsBackFromItsJsonByKeyOrByPosition) {
  videos::mark_set(db(), f.id, v, 10, 20, "Ada").value();
  videos::note_add(db(), f.id, v, std::nullopt, 3, std::nullopt, "look", "Ada").value();
  auto s = videos::video_snapshot(db(), f.id, v).value();
  const std::string text = json::write(videos::to_json(s));
  // Pins the order of the keys, which the reading by position below relies on.
  EXPECT_TRUE(text.starts_with(fmt::format(R"({{"video_id":"{}","liked":true,"marks":[{{"id":")", v))) << text;
  auto back = json::decode<videos::VideoSnapshot>(json::parse_strict(text).value()).value();
  // Compares by writing the decoded snapshot again, so a field lost on the way in would show in
  // the text.
  EXPECT_EQ(json::write(videos::to_json(back)), text);

  auto object = json::parse_strict(text).value().as_object();
  // Without keys, the place in the array decides the field, so the values stand in the order in
  // which they are written.
  json::array positional{object["video_id"], object["liked"], object["marks"], object["notes"]};
  EXPECT_EQ(json::write(videos::to_json(json::decode<videos::VideoSnapshot>(positional).value())), text);
  // A key that isn't known is passed over, while a missing field or one of the wrong type makes
  // the whole read fail.
  object["extra"] = 1;
  EXPECT_TRUE(json::decode<videos::VideoSnapshot>(object));
  object.erase("notes");
  EXPECT_FALSE(json::decode<videos::VideoSnapshot>(object));
  object["notes"] = "none";
  EXPECT_FALSE(json::decode<videos::VideoSnapshot>(object));
}

}  // namespace
