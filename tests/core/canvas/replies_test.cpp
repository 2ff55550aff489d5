// Replies in note threads, approving shots and giving scenes to people.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/bell/lead.hpp"
#include "core/bell/replies.hpp"
#include "core/db/db.hpp"
#include "tests/core/repo/fixture_canvas.hpp"

namespace {

namespace bell = quorvella_core::bell;
namespace model = quorvella_core::canvas::model;
using quorvella_test::at;
using quorvella_test::refusal;

// The id sign_in stores unless told otherwise, and the recipient notify writes, so a signed-in
// test owns the notifications it seeds.
constexpr const char* me = "usr_me";

// Folds a Result into one string, "ok" or the refusal sentence, so a single comparison covers both
// endings. The value of a successful result is dropped; tests that need it keep the Result.
template <class T>
std::string outcome(const quorvella_core::Result<T>& r) {
  return r ? "ok" : refusal(r.error());
}

// Members are initialised in declaration order, and the order matters: r needs f, cnv needs f, and
// pic needs both f and r. The constructor then seeds two root notes, one pinned to the canvas and
// one to the picture. Nobody is signed in until a test calls sign_in.
class Replies : public quorvella_test::Records {
 protected:
  Replies() : f(film()), r(run(f.id, f.s01)), cnv(canvas(f.id, f.s01)), pic(image(f.id, r, f.s01)) {
    quorvella_test::note(*this, "on_canvas", f.id, {.canvas = cnv});
    quorvella_test::note(*this, "on_picture", f.id, {.image = pic});
  }
  // Replaces the single user_id setting, so a second call would switch the person rather than add
  // one.
  void sign_in(const std::string& user = me) {
    sql(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('user_id', '{}')", user));
  }
  // Sets account_id together with the role. Tests that never call this run on the project as
  // film() made it.
  void role(const std::string& role) {
    sql(fmt::format("UPDATE projects SET account_id = 'acc', role = '{}' WHERE id = '{}'", role, f.id));
  }
  // The thread id fills both note_id and thread_id, so the notification points at the root note.
  // read_at is not set, which leaves it unread.
  void notify(const std::string& id, const std::string& thread) {
    sql(fmt::format("INSERT INTO notifications (id, user_id, project_id, kind, actor_name, source, note_id, thread_id, "
                    "text, created_at) VALUES ('{}', '{}', '{}', 'reply', 'Bo', 'notes', '{}', '{}', 't', 'a')",
                    id, me, f.id, thread, thread));
  }
  // Compared before and after a call to show that nothing was queued for sync.
  std::string outbox() const { return q("SELECT COUNT(*) FROM sync_outbox"); }
  quorvella_test::Film f;
  std::string r;
  std::string cnv;
  std::string pic;
};

TEST_F(Replies, AReplySitsWhereItsNoteSitsAndReadsTheThread) {
  sign_in();
  notify("mine_here", "on_picture");
  // A second unread notification on another thread. It has to stay unread when the reply goes to
  // on_picture, or the reply would be clearing more than its own thread.
  notify("mine_elsewhere", "on_canvas");
  auto on_picture = bell::reply(db(), f.id, "on_picture", "  thanks  ");
  ASSERT_TRUE(on_picture) << on_picture.error().to_string();
  const model::Note& n = on_picture.value();
  // The stored text is the trimmed one: "  thanks  " was passed in.
  EXPECT_EQ(n.text, "thanks");
  EXPECT_EQ(n.parent_id, "on_picture");
  EXPECT_EQ(n.image_id, pic);
  EXPECT_FALSE(n.canvas_id.has_value());
  EXPECT_FALSE(n.node_id.has_value());
  EXPECT_EQ(n.author_id, me);
  EXPECT_TRUE(n.mine);
  EXPECT_TRUE(n.replies.empty());
  EXPECT_EQ(n.id.substr(0, 5), "note_");
  // Five characters of "note_" and 32 more.
  EXPECT_EQ(n.id.size(), 37u);
  // A reply has no position of its own, so x and y are zero, and both timestamps come from the
  // same moment. The query helper joins columns with "|".
  EXPECT_EQ(q(fmt::format("SELECT x, y, created_at = updated_at FROM notes WHERE id = '{}'", n.id)), "0.0|0.0|1");
  EXPECT_EQ(q("SELECT id FROM notifications WHERE read_at IS NULL"), "mine_elsewhere");

  auto on_canvas = bell::reply(db(), f.id, "on_canvas", "ok");
  ASSERT_TRUE(on_canvas);
  // The reply copies the anchor of its root: here the canvas and no image, above the image and no
  // canvas.
  EXPECT_EQ(on_canvas.value().canvas_id, cnv);
  EXPECT_FALSE(on_canvas.value().image_id.has_value());
}

TEST_F(Replies, RefusalsWriteNothing) {
  auto first = bell::reply(db(), f.id, "on_canvas", "first");
  ASSERT_TRUE(first);
  // Used below as a parent that is itself a reply. Threads are one level deep, so replying to it
  // is refused like replying to a note that doesn't exist.
  const std::string reply_id = first.value().id;
  // Signed out: stored without an author id, signed "you", and shown as this person's own.
  EXPECT_EQ(q(fmt::format("SELECT author_id IS NULL, author FROM notes WHERE id = '{}'", reply_id)), "1|you");
  EXPECT_EQ(first.value().author, "you");
  EXPECT_TRUE(first.value().mine);
  // Count and texts together catch an added note as well as an edited one.
  const std::string before = q("SELECT COUNT(*), group_concat(text) FROM notes");
  const std::string words4000(4000, 'w');
  // 4002 bytes before trimming and 4000 after. Accepting it further down shows that the limit
  // applies to the trimmed text.
  const std::string ok = " " + words4000 + "\n";
  // The lambda runs at once, so every refused call has been made before the first sentence is
  // compared.
  const std::vector<std::pair<quorvella_core::Result<model::Note>, std::string>> refused = [&] {
    std::vector<std::pair<quorvella_core::Result<model::Note>, std::string>> out;
    out.emplace_back(bell::reply(db(), f.id, reply_id, "again"), "That note is gone");
    out.emplace_back(bell::reply(db(), f.id, "note_none", "again"), "That note is gone");
    // The note exists, but the lookup is tied to the project passed in.
    out.emplace_back(bell::reply(db(), "prj_other", "on_canvas", "again"), "That note is gone");
    out.emplace_back(bell::reply(db(), f.id, "on_canvas", " \n\t "), "A reply needs some words");
    // 4001 characters, one over the limit. The text is refused, not cut.
    out.emplace_back(bell::reply(db(), f.id, "on_canvas", words4000 + "w"), "Notes are at most 4000 characters");
    // on_canvas is a root note. Editing and deleting through these calls reach replies only, so a
    // root gets the same sentence as a missing reply.
    out.emplace_back(bell::reply_edit(db(), f.id, "on_canvas", "edit"), "That reply is gone");
    out.emplace_back(bell::reply_edit(db(), f.id, reply_id, ""), "A reply needs some words");
    return out;
  }();
  for (const auto& [result, sentence] : refused) EXPECT_EQ(outcome(result), sentence);
  EXPECT_EQ(outcome(bell::reply_delete(db(), f.id, "on_canvas")), "That reply is gone");
  EXPECT_EQ(q("SELECT COUNT(*), group_concat(text) FROM notes"), before);

  auto longest = bell::reply(db(), f.id, "on_canvas", ok);
  ASSERT_TRUE(longest) << longest.error().to_string();
  EXPECT_EQ(longest.value().text, words4000);
  ASSERT_TRUE(bell::reply_delete(db(), f.id, reply_id));
  // Deleting is not idempotent: the second call finds no live reply and refuses.
  EXPECT_EQ(outcome(bell::reply_delete(db(), f.id, reply_id)), "That reply is gone");
}

// The rights depend on two things, who wrote the reply and the role in the project. The author may
// change their own even as a viewer; for someone else's reply the role decides which refusal is
// given, and only deleting opens up with full access.
TEST_F(Replies, RightsToChangeReplies) {
  sign_in();
  quorvella_test::note(*this, "theirs", f.id, {.canvas = cnv, .author = "Bo", .author_id = "usr_bo",
                                               .parent = "on_canvas"});
  // A viewer replies, and edits and deletes their own reply.
  role("viewer");
  auto own = bell::reply(db(), f.id, "on_canvas", "mine");
  ASSERT_TRUE(own) << own.error().to_string();
  auto edited = bell::reply_edit(db(), f.id, own.value().id, " changed ");
  ASSERT_TRUE(edited) << edited.error().to_string();
  EXPECT_EQ(edited.value().text, "changed");
  // For a reply by someone else a viewer hears about the role, not about the author. From editor
  // upwards the sentence names the author.
  EXPECT_EQ(outcome(bell::reply_edit(db(), f.id, "theirs", "x")), "You can view this film");
  EXPECT_EQ(outcome(bell::reply_delete(db(), f.id, own.value().id)), "ok");

  role("editor");
  EXPECT_EQ(outcome(bell::reply_edit(db(), f.id, "theirs", "x")), "Only Bo can change this note");
  EXPECT_EQ(outcome(bell::reply_delete(db(), f.id, "theirs")),
            "Only Bo or someone with full access can delete this note");
  role("admin");
  // Full access does not extend to rewording: an admin may delete Bo's reply but not edit it.
  EXPECT_EQ(outcome(bell::reply_edit(db(), f.id, "theirs", "x")), "Only Bo can change this note");
  EXPECT_EQ(outcome(bell::reply_delete(db(), f.id, "theirs")), "ok");
  // Deleting marks the row and keeps it, so the query still finds it by id.
  EXPECT_EQ(q("SELECT deleted_at IS NOT NULL FROM notes WHERE id = 'theirs'"), "1");
}

// Adds a strip with two shots. "shot" holds two cards, p at z 1 and q2 at z 2, while "empty" holds
// none. No cover is named at first, which leaves the choice to the order of the cards.
class Lead : public Replies {
 protected:
  Lead() {
    quorvella_test::node(*this, "strip", cnv, {.kind = "shots"});
    quorvella_test::node(*this, "shot", cnv, {.kind = "shot", .parent = "strip"});
    quorvella_test::node(*this, "empty", cnv, {.kind = "shot", .parent = "strip", .z = 1});
    p = pic;
    // Named q2 because a member q would hide the query helper q() that the methods here call.
    q2 = image(f.id, r, f.s01);
    card_p = card(cnv, p, 1);
    card_q = card(cnv, q2, 2);
    // The cards are seeded loose on the canvas and moved into the shot afterwards.
    sql(fmt::format("UPDATE canvas_nodes SET parent_id = 'shot' WHERE id IN ('{}', '{}')", card_p, card_q));
  }
  // Gives image, user id, name and whether a time is set, with "-" for NULL. A shot without
  // approval reads "-|-|-|0".
  std::string approval() const {
    return q("SELECT IFNULL(approved_image_id, '-'), IFNULL(approved_by, '-'), IFNULL(approved_name, '-'), "
             "approved_at IS NOT NULL FROM canvas_nodes WHERE id = 'shot'");
  }
  // Takes a card id, not an image id, and overwrites all of data_json. The doubled braces are
  // format escapes, so the stored text is {"cover":"..."}.
  void cover(const std::string& card) {
    sql(fmt::format("UPDATE canvas_nodes SET data_json = '{{\"cover\":\"{}\"}}' WHERE id = 'shot'", card));
  }
  // Reads assignee id, assignee name, assigned_by and assigned_at in that order, with "-" for
  // NULL.
  std::string scene_row() const {
    return q(fmt::format("SELECT IFNULL(assignee_id, '-'), IFNULL(assignee_name, '-'), IFNULL(assigned_by, '-'), "
                         "IFNULL(assigned_at, '-') FROM scenes WHERE id = '{}'",
                         f.s01));
  }
  std::string p;
  std::string q2;
  std::string card_p;
  std::string card_q;
};

// Approving stores the picture that is the cover at that moment. With no cover named, that is p on
// the first card; once the data names card_q, approving again replaces it with q2.
TEST_F(Lead, ApprovalFollowsTheCover) {
  sign_in();
  sql(fmt::format("INSERT INTO user_settings (user_id, key, value) VALUES ('{}', 'display_name', 'Meg')", me));
  ASSERT_TRUE(bell::approve(db(), f.id, "shot", true));
  EXPECT_EQ(approval(), fmt::format("{}|{}|Meg|1", p, me));
  cover(card_q);
  ASSERT_TRUE(bell::approve(db(), f.id, "shot", true));
  EXPECT_EQ(approval(), fmt::format("{}|{}|Meg|1", q2, me));

  EXPECT_EQ(outcome(bell::approve(db(), f.id, "empty", true)), "This shot has no frame yet");
  // Withdrawing needs no frame, so the shot that can't be approved still accepts false.
  EXPECT_EQ(outcome(bell::approve(db(), f.id, "empty", false)), "ok");
  // Only a live node of kind shot will do. The strip and the card exist on the same canvas but are
  // refused just like an unknown id.
  for (const std::string& other : {std::string("strip"), card_p, std::string("node_none")}) {
    EXPECT_EQ(outcome(bell::approve(db(), f.id, other, true)), "That shot is gone") << other;
  }

  ASSERT_TRUE(bell::approve(db(), f.id, "shot", false));
  EXPECT_EQ(approval(), "-|-|-|0");
  // Nothing to take away: no write at all.
  sql("UPDATE canvas_nodes SET approved_image_id = 'img_x' WHERE id = 'shot'");
  // The outbox count is taken after the raw update, so only the approve call can change it. A lone
  // approved_image_id, without a time or person, doesn't count as an approval and stays as img_x.
  const std::string sent = outbox();
  ASSERT_TRUE(bell::approve(db(), f.id, "shot", false));
  EXPECT_EQ(outbox(), sent);
  EXPECT_EQ(approval(), "img_x|-|-|0");
}

// Ids are trimmed and must have 1 to 64 characters; anything else is refused. Names are treated
// more gently: a blank one becomes "Someone" and a long one is cut to 80 characters.
TEST_F(Lead, AssigningCutsAndChecksThePerson) {
  sign_in();
  const std::string id64(64, 'a');
  // 100 characters but 101 bytes in UTF-8, since the last one takes two. The cut at 80 falls among
  // the plain letters, so the stored name is 80 times "n".
  const std::string name100 = std::string(99, 'n') + "é";
  EXPECT_EQ(outcome(bell::assign(db(), f.id, f.s01, bell::Person{"   ", "Ann"})), "They're not in this film");
  EXPECT_EQ(outcome(bell::assign(db(), f.id, f.s01, bell::Person{id64 + "a", "Ann"})), "They're not in this film");
  EXPECT_EQ(scene_row(), "-|-|-|-");
  ASSERT_TRUE(bell::assign(db(), f.id, f.s01, bell::Person{" " + id64 + " ", "  "}));
  // The 17 characters after the id are "|Someone|" (9), "usr_me" (6) and "|2" (2). The last is the
  // first digit of the year in assigned_at, as far as a test can go without fixing the clock.
  EXPECT_EQ(scene_row().substr(0, 64 + 17), id64 + "|Someone|" + me + "|2");
  ASSERT_TRUE(bell::assign(db(), f.id, f.s01, bell::Person{"usr_ann", name100}));
  EXPECT_EQ(q(fmt::format("SELECT assignee_name FROM scenes WHERE id = '{}'", f.s01)), std::string(80, 'n'));

  // The same person again: nothing written, not even to the outbox.
  const std::string row = scene_row();
  const std::string sent = outbox();
  // The id is the same once trimmed, and that alone decides. The different name doesn't update the
  // row.
  ASSERT_TRUE(bell::assign(db(), f.id, f.s01, bell::Person{" usr_ann", "Other Name"}));
  EXPECT_EQ(scene_row(), row);
  EXPECT_EQ(outbox(), sent);

  ASSERT_TRUE(bell::assign(db(), f.id, f.s01, std::nullopt));
  // Only the id and name are checked as cleared; the other two columns are left out of the
  // comparison.
  EXPECT_EQ(scene_row().substr(0, 4), "-|-|");
  const std::string cleared = scene_row();
  ASSERT_TRUE(bell::assign(db(), f.id, f.s01, std::nullopt));
  EXPECT_EQ(scene_row(), cleared);

  const std::string asset = folder(f.id, "asset", "Ada", f.characters);
  // An asset is a folder of this film too, but it isn't a scene, so it is refused like a deleted
  // one.
  EXPECT_EQ(outcome(bell::assign(db(), f.id, asset, std::nullopt)), "That scene isn't in this project anymore");
  mark_deleted(f.s01);
  EXPECT_EQ(outcome(bell::assign(db(), f.id, f.s01, std::nullopt)), "That scene isn't in this project anymore");
}

// Nobody signs in here: the role of the project alone decides. The second pass with admin also
// shows that approving and assigning again succeed.
TEST_F(Lead, OnlyFullAccessLeads) {
  for (const char* r : {"owner", "admin"}) {
    role(r);
    EXPECT_EQ(outcome(bell::approve(db(), f.id, "shot", true)), "ok") << r;
    EXPECT_EQ(outcome(bell::assign(db(), f.id, f.s01, bell::Person{"usr_ann", r})), "ok") << r;
  }
  for (const char* r : {"editor", "viewer"}) {
    role(r);
    // Refused before any read: even a shot or scene that isn't there gets the role's sentence.
    EXPECT_EQ(outcome(bell::approve(db(), f.id, "node_none", true)), "Only people with full access can approve");
    EXPECT_EQ(outcome(bell::assign(db(), f.id, "scn_none", std::nullopt)), "Only people with full access can assign");
  }
}

}  // namespace
