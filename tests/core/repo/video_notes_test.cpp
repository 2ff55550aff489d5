// Notes on a video: where they land, replies, done, deleting, the list and its signing, and who
// may change somebody's note.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/videos.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace videos = quorvella_core::repo::videos;
using quorvella_test::at;
using quorvella_test::refusal;
using Ids = std::vector<std::string>;

// Both helpers call note_add with the name "Ada": add is for notes that must be accepted,
// refused_add for the sentence of a refusal. Rows from other authors or at fixed times are
// inserted directly with video_note.
class VideoNotes : public quorvella_test::VideoRecords {
 protected:
  VideoNotes() {
    // Signed out, notes signed with this name are the person's own.
    sql("INSERT INTO user_settings (user_id, key, value) VALUES ('local', 'display_name', 'Ada')");
  }
  videos::VideoNote add(const std::optional<std::string>& mark, std::int64_t frame,
                        const std::optional<std::string>& parent = std::nullopt, const std::string& text = "look") {
    return videos::note_add(db(), f.id, v, mark, frame, parent, text, "Ada").value();
  }
  // Gives "added" when the note is accepted, so a refusal that doesn't happen shows up as a plain
  // mismatch of text.
  std::string refused_add(const std::optional<std::string>& mark, const std::optional<std::string>& parent,
                          const std::string& text = "look") {
    auto r = videos::note_add(db(), f.id, v, mark, 1, parent, text, "Ada");
    return r ? "added" : refusal(r.error());
  }
  // The person using this computer signs in as `me`; the film is in an account with `role`.
  void account_film(const std::string& me, const std::optional<std::string>& role) {
    sql(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('user_id', '{}')", me));
    // Without a role the film row is left as it is, so a test that goes through several roles has
    // to reset it first.
    if (role) sql(fmt::format("UPDATE projects SET account_id = 'acc', role = '{}' WHERE id = '{}'", *role, f.id));
  }
};

TEST_F(VideoNotes, ANoteLandsOnAFrameOfTheVideoOrOnItsParent) {
  auto m = video_mark(v, 10, 20);
  // Spaces, tabs and line breaks around the text are cut off, and frame -3 is pulled to 0, as 400
  // is to 99 below.
  auto plain = add(std::nullopt, -3, std::nullopt, " \n look here\t\n");
  EXPECT_EQ(plain.text, "look here");
  EXPECT_EQ(plain.frame, 0);
  EXPECT_EQ(add(std::nullopt, 400).frame, 99);
  // On a mark, a note keeps its own frame, also outside the mark.
  auto on_mark = add(m, 70);
  EXPECT_EQ(on_mark.mark_id, m);
  EXPECT_EQ(on_mark.frame, 70);
  // A reply takes its parent's mark and frame, whatever it was given.
  auto other = video_mark(v, 80, 90);
  // Given the mark at 80-90 and frame 5, the reply still gets its parent's mark and frame 70, so a
  // thread stays in one place.
  auto reply = add(other, 5, on_mark.id);
  EXPECT_EQ(reply.mark_id, m);
  EXPECT_EQ(reply.frame, 70);
  EXPECT_EQ(reply.parent_id, on_mark.id);
  EXPECT_EQ(reply.author, "Ada");

  // This video is in the same film, so the refusals below come from the video not matching, not
  // from the film.
  auto elsewhere = video(f.id, run(f.id, f.s01), f.s01);
  auto foreign_mark = video_mark(elsewhere, 1, 2);
  auto foreign_note = video_note(elsewhere, std::nullopt, 1);
  auto gone_mark = video_mark(v, 40, 50);
  sql(fmt::format("UPDATE video_marks SET deleted_at = 'x' WHERE id = '{}'", gone_mark));
  sql(fmt::format("UPDATE video_notes SET deleted_at = 'x' WHERE id = '{}'", plain.id));
  struct Case {
    std::optional<std::string> mark, parent;
    std::string text, sentence;
  };
  // A live mark of another video has a sentence of its own, while a deleted and an unknown mark
  // share one. For a parent, a note on another video is refused just like a deleted one.
  for (const Case& k : {Case{std::nullopt, std::nullopt, " \n\t ", "The note is empty"},
                        Case{foreign_mark, std::nullopt, "x", "That mark is on another video"},
                        Case{gone_mark, std::nullopt, "x", "That mark is gone"},
                        Case{"mark_none", std::nullopt, "x", "That mark is gone"},
                        Case{std::nullopt, plain.id, "x", "That note is gone"},
                        Case{std::nullopt, foreign_note, "x", "That note is gone"}}) {
    EXPECT_EQ(refused_add(k.mark, k.parent, k.text), k.sentence) << k.sentence;
  }
  hide("videos", v);
  EXPECT_EQ(refused_add(std::nullopt, std::nullopt), "That video was deleted");
  // The four are the notes accepted above, counting the one deleted since, so none of the refused
  // calls left a row.
  EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM video_notes WHERE video_id = '{}'", v)), "4");
}

TEST_F(VideoNotes, EditingMarkingDoneAndDeletingWithDirectReplies) {
  auto top = add(std::nullopt, 5);
  auto r1 = add(std::nullopt, 0, top.id);
  auto r2 = add(std::nullopt, 0, top.id);
  // A reply to a reply, which the deletion below tells apart from the direct ones.
  auto deeper = add(std::nullopt, 0, r1.id);

  EXPECT_EQ(videos::note_edit(db(), f.id, top.id, "  better \n").value().text, "better");
  EXPECT_EQ(refusal(videos::note_edit(db(), f.id, top.id, "\n ").error()), "The note is empty");
  auto done = videos::note_done(db(), f.id, top.id, true).value();
  ASSERT_TRUE(done.done_at);
  // Taking "done" back clears its time, but still counts as a change and moves updated_at forward.
  auto undone = videos::note_done(db(), f.id, top.id, false).value();
  EXPECT_EQ(undone.done_at, std::nullopt);
  EXPECT_GT(undone.updated_at, done.updated_at);

  // Deleting takes the note and its direct replies, one level down. The reply to r1 stays and is
  // still listed, although its parent is gone.
  ASSERT_TRUE(videos::note_delete(db(), f.id, top.id));
  auto left = videos::video_notes(db(), f.id, v).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, deeper.id);
  (void)r2;
  // The reply that went with its parent is refused in the same way as the note that was deleted
  // itself.
  for (const auto& gone : {top.id, r1.id}) {
    EXPECT_EQ(refusal(videos::note_edit(db(), f.id, gone, "x").error()), "That note is gone");
    EXPECT_EQ(refusal(videos::note_done(db(), f.id, gone, true).error()), "That note is gone");
    EXPECT_EQ(refusal(videos::note_delete(db(), f.id, gone).error()), "That note is gone");
  }
  EXPECT_EQ(refusal(videos::note_edit(db(), film("Other").id, deeper.id, "x").error()), "That note is gone");
}

TEST_F(VideoNotes, TheListComesByFrameThenTimeSignedForTheReader) {
  // The times run against the frames on purpose: the note on frame 2 was written after two of
  // those on frame 5 and still comes first. Within frame 5 the times 1, 2 and 4 decide, and a
  // reply gets no special place.
  auto late = video_note(v, std::nullopt, 5, std::nullopt, "Bob", "u_bob", at(1));
  auto early = video_note(v, std::nullopt, 2, std::nullopt, "Ada", "u_ada", at(3));
  auto reply = video_note(v, std::nullopt, 5, late, "Ada", "u_ada", at(2));
  auto after = video_note(v, std::nullopt, 5, std::nullopt, "you", "", at(4));
  account_film("u_ada", std::nullopt);
  auto list = videos::video_notes(db(), f.id, v).value();
  Ids got;
  for (const auto& n : list) got.push_back(fmt::format("{}:{}:{}", n.id, n.author, n.mine));
  // A note signed "you" while signed out belongs to the owner of a film only on this computer.
  EXPECT_EQ(got, (Ids{early + ":Ada:true", late + ":Bob:false", reply + ":Ada:true", after + ":you:true"}));
  // The list also gives the note signed "you" the reader's id, so it counts as theirs.
  EXPECT_EQ(list[3].author_id, "u_ada");

  // On a film somebody else shared, the same note shows its owner.
  sql(fmt::format("UPDATE projects SET account_id = 'acc', role = 'editor' WHERE id = '{}'", f.id));
  struct Case {
    std::string owner_json, shown;
  };
  // The owner is shown by name, by email if the name is blank, and as "The owner" if neither is
  // there or the stored text isn't JSON.
  for (const Case& k : {Case{R"({"user_id":"u_own","name":"Olga","email":"o@x"})", "Olga"},
                        Case{R"({"user_id":"u_own","name":"  ","email":"o@x"})", "o@x"},
                        Case{R"({"user_id":"u_own"})", "The owner"}, Case{"not json", "The owner"}}) {
    sql(
        fmt::format("INSERT OR REPLACE INTO project_shares (project_id, account_id, owner_json) VALUES ('{}', 'acc', "
                    "'{}')",
                    f.id, k.owner_json));
    auto shared = videos::video_notes(db(), f.id, v).value();
    EXPECT_EQ(shared[3].author, k.shown) << k.owner_json;
    // The reader is now an editor on somebody else's film, so the note that was theirs above no
    // longer is.
    EXPECT_FALSE(shared[3].mine);
  }
  hide("videos", v);
  EXPECT_EQ(refusal(videos::video_notes(db(), f.id, v).error()), "That video was deleted");
}

// An empty sentence in the table means the change is allowed. Somebody else's text can't be edited
// under any role, not even by the owner; an editor may mark such a note done but not delete it.
// One's own note can be changed in all three ways, even by a viewer.
TEST_F(VideoNotes, WhoMayChangeSomebodysNote) {
  const std::string edit = "Only Bob can change this note";
  const std::string erase = "Only Bob or someone with full access can delete this note";
  const std::string view = "You can view this film";
  struct Case {
    std::optional<std::string> role;
    bool mine;
    std::string edit, done, erase;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, edit, "", ""}, {"owner", false, edit, "", ""},      {"admin", false, edit, "", ""},
      {"editor", false, edit, "", erase},  {"viewer", false, view, view, view}, {std::nullopt, true, "", "", ""},
      {"editor", true, "", "", ""},        {"viewer", true, "", "", ""},
  };
  for (const Case& k : cases) {
    sql("DELETE FROM settings WHERE key = 'user_id'");
    // Clears the account and role of the case before. The sixth case has no role, and without this
    // it would still run as the fifth case's viewer.
    sql(fmt::format("UPDATE projects SET account_id = NULL, role = NULL WHERE id = '{}'", f.id));
    account_film("u_ada", k.role);
    // The author's name is "Bob" in both cases and only the id changes, so whose note it is has to
    // follow from the id.
    const std::string author_id = k.mine ? "u_ada" : "u_bob";
    auto outcome = [&](auto&& change) {
      // Each change gets a new note, because an edit or a deletion would alter what the next one
      // starts from.
      auto note = video_note(v, std::nullopt, 1, std::nullopt, "Bob", author_id);
      auto r = change(note);
      return r ? std::string() : refusal(r.error());
    };
    const std::string what = fmt::format("role {} mine {}", k.role.value_or("none"), k.mine);
    EXPECT_EQ(outcome([&](const std::string& n) { return videos::note_edit(db(), f.id, n, "x"); }), k.edit) << what;
    EXPECT_EQ(outcome([&](const std::string& n) { return videos::note_done(db(), f.id, n, true); }), k.done) << what;
    EXPECT_EQ(outcome([&](const std::string& n) { return videos::note_delete(db(), f.id, n); }), k.erase) << what;
  }
}

}  // namespace
