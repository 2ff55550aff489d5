// Replies under sticky notes, notes on video frames, scene assignment and shot approval through
// the page's dispatcher on a real core: who may do what by role (with the author's name in the
// refusal), the length of a reply, and what each announces.
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app/commands/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/core/repo/fixture_canvas.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using quorvella_test::Got;
using V = std::vector<std::string>;

// Runs the review commands on one prepared film and checks the answer, the database rows and the
// lines heard from the hub. The fixture signs in as this user and makes the root note Ada's, so
// authorship and role can be varied apart: replies and video notes are written straight to the
// database under either author, and share() or an SQL update sets the role. rows() is compared
// before and after a refusal. heard.lines() empties what it returns, so a check sees just what
// came since the last reading.
constexpr const char* reviewer = "usr_me";

class Review : public quorvella_test::Commands {
 protected:
  // Members are initialised in the order they are declared, so f must stay above cnv: canvas()
  // reads f.id and f.s01.
  Review() : f(film()), cnv(canvas(f.id, f.s01)) {
    fs::create_directories(dir / f.id);
    sign_in(reviewer);
    quorvella_test::note(*this, "root", f.id, {.canvas = cnv, .author_id = "usr_ada"});
    const std::string pic = image(f.id, run(f.id, f.s01), f.s01);
    put_file(pic);
    // The nodes form a chain: "shots" holds "shot", which holds the card with the picture.
    // approve_shot is aimed at the middle one.
    quorvella_test::node(*this, "shots", cnv, {.kind = "shots"});
    quorvella_test::node(*this, "shot", cnv, {.kind = "shot", .parent = "shots"});
    quorvella_test::node(*this, "cover", cnv, {.kind = "card", .parent = "shot", .image = pic});
    v = video(f.id, run(f.id, f.s01), f.s01);
  }

  // Every row the commands could write, to see that a refusal wrote none.
  std::string rows() const {
    // The outbox count catches a refusal that left the tables alone but still queued something to
    // send. The fixed ordering keeps two dumps comparable as plain text.
    return dump(f.id) + q("SELECT * FROM notes ORDER BY id") + q("SELECT * FROM video_notes ORDER BY id") +
           q("SELECT * FROM canvas_nodes ORDER BY id") + q("SELECT count(*) FROM sync_outbox");
  }
  // Written directly and not through note_reply, so the author can be someone other than the
  // signed-in user.
  std::string reply(const std::string& author_id) {
    const std::string id = fmt::format("reply_{}", ++made);
    quorvella_test::note(*this, id, f.id, {.canvas = cnv, .author_id = author_id, .parent = "root"});
    return id;
  }

  quorvella_test::Film f;
  std::string cnv;
  std::string v;
  // Shared by replies and assignees so that ids never repeat within a test: the first pass of the
  // role table takes reply_1, reply_2 and usr_3.
  int made = 0;
  quorvella_test::Heard heard{core.hub};
};

TEST_F(Review, EachRoleMayDoWhatItsRoleAllowsAndARefusalWritesAndSendsNothing) {
  const std::string ok = "ok";
  const std::string view = "You can view this film";
  const std::string change = "Only Ada can change this note";
  const std::string remove = "Only Ada or someone with full access can delete this note";
  const std::string assign = "Only people with full access can assign";
  const std::string approve = "Only people with full access can approve";
  auto vnote = [&](const std::string& by) { return video_note(v, std::nullopt, 1, std::nullopt, "Ada", by); };
  // Each action on a fresh record by Ada, or the caller's own for "own"; made before the call.
  const struct {
    const char* command;
    // A function and not ready-made arguments, because calling it creates the record. A note
    // deleted under one role would be missing for the next.
    std::function<json::object(const std::string& author_id)> args;
  } actions[] = {
      {"note_reply_edit", [&](const std::string& by) { return json::object{{"projectId", f.id}, {"replyId", reply(by)}, {"text", "new"}}; }},
      {"note_reply_delete", [&](const std::string& by) { return json::object{{"projectId", f.id}, {"replyId", reply(by)}}; }},
      {"video_note_edit", [&](const std::string& by) { return json::object{{"projectId", f.id}, {"noteId", vnote(by)}, {"text", "new"}}; }},
      {"video_note_done", [&](const std::string& by) { return json::object{{"projectId", f.id}, {"noteId", vnote(by)}, {"done", true}}; }},
      {"video_note_delete",
       [&](const std::string& by) { return json::object{{"projectId", f.id}, {"videoId", v}, {"noteId", vnote(by)}}; }},
      {"assign_scene",
       [&](const std::string&) {
         // A new person each time, so a refused assignment that wrote anyway would show up in
         // rows().
         return json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"userId", fmt::format("usr_{}", ++made)}};
       }},
      {"approve_shot",
       [&](const std::string&) { return json::object{{"projectId", f.id}, {"shotId", "shot"}, {"approve", made++ % 2 == 0}}; }},
  };
  struct Who {
    const char* name;
    std::optional<std::string> role;  // none: a film only on this computer
    bool own;
    std::vector<std::string> said;  // by action, in the order above
  };
  // Authorship outweighs role for notes: a viewer may edit and delete their own, while even the
  // owner can't reword Ada's, only delete it. An editor may mark her video note done but not
  // remove it. Assigning and approving look at the role alone, and a film without a role allows
  // what an owner may do.
  const Who people[] = {
      {"own, as a viewer", "viewer", true, {ok, ok, ok, ok, ok, assign, approve}},
      {"viewer", "viewer", false, {view, view, view, view, view, assign, approve}},
      {"editor", "editor", false, {change, remove, change, ok, remove, assign, approve}},
      {"admin", "admin", false, {change, ok, change, ok, ok, ok, ok}},
      {"owner", "owner", false, {change, ok, change, ok, ok, ok, ok}},
      {"no role", std::nullopt, false, {change, ok, change, ok, ok, ok, ok}},
  };
  for (const Who& who : people) {
    if (who.role) {
      share(f.id, who.role);
    } else {
      // The earlier rows shared this same film, so both the account and the role have to be
      // cleared again.
      sql(fmt::format("UPDATE projects SET account_id = NULL, role = NULL WHERE id = '{}'", f.id));
    }
    for (std::size_t i = 0; i < std::size(actions); ++i) {
      SCOPED_TRACE(fmt::format("{}: {}", who.name, actions[i].command));
      // The order matters: the record is made first, then the heard lines are emptied and the rows
      // read. Otherwise making the record would look like something the command wrote or
      // announced.
      const json::object args = actions[i].args(who.own ? reviewer : "usr_ada");
      heard.lines();
      const std::string before = rows();
      const Got got = call(actions[i].command, args);
      // said() gives "ok" for a success and the sentence for a refusal, so one column can hold
      // both.
      EXPECT_EQ(got.said(), who.said[i]);
      if (got.ok) {
        EXPECT_FALSE(heard.lines().empty());
      } else {
        EXPECT_EQ(rows(), before);
        EXPECT_TRUE(heard.lines().empty());
      }
    }
  }
}

TEST_F(Review, ARepliesLengthIsCountedInCharactersAfterTrimming) {
  std::string most;
  // This letter takes two bytes in UTF-8, so the text is 4000 characters but 8000 bytes, and a
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 4000; ++i) most += "\u00e9";
  // The padding brings the text to 4004 characters, so it fits only if it is trimmed before it is
  // counted.
  const Got kept = call("note_reply", json::object{{"projectId", f.id}, {"noteId", "root"}, {"text", " \n" + most + "  "}});
  ASSERT_TRUE(kept.ok) << kept.text;
  EXPECT_EQ(kept.value().at("text"), json::value(most));
  EXPECT_EQ(kept.value().at("parent_id"), json::value("root"));
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " - r- you -", "notifications_changed"}));

  const std::string before = rows();
  // One character over the limit, at 4001.
  const Got long_one = call("note_reply", json::object{{"projectId", f.id}, {"noteId", "root"}, {"text", most + "e"}});
  EXPECT_EQ(long_one.text, "Notes are at most 4000 characters");
  const std::string reply_id(kept.value().at("id").as_string());
  // Replies go one level deep: the id of a reply is answered as if no such note existed.
  const Got to_reply = call("note_reply", json::object{{"projectId", f.id}, {"noteId", reply_id}, {"text", "and?"}});
  EXPECT_EQ(to_reply.text, "That note is gone");
  EXPECT_EQ(call("note_reply", json::object{{"projectId", f.id}, {"noteId", "root"}, {"text", " \n "}}).text,
            "A reply needs some words");
  // One comparison for the three refusals above.
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(heard.lines().empty());

  const Got edited = call("note_reply_edit", json::object{{"projectId", f.id}, {"replyId", reply_id}, {"text", " better "}});
  ASSERT_TRUE(edited.ok) << edited.text;
  EXPECT_EQ(edited.value().at("text"), json::value("better"));
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " - r- you -", "notifications_changed"}));
  EXPECT_EQ(call("note_reply_delete", json::object{{"projectId", f.id}, {"replyId", reply_id}}).text, "null");
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " - r- you -", "notifications_changed"}));
}

TEST_F(Review, AnAssigneesIdIsAtMost64BytesAndTheSamePersonWritesNothing) {
  const std::string longest(64, 'u');
  // The id is 66 bytes with its spaces and 64 once trimmed, exactly the limit. A null name is
  // stored as "Someone".
  const Got assigned = call("assign_scene", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"userId", " " + longest + " "}, {"name", nullptr}});
  ASSERT_TRUE(assigned.ok) << assigned.text;
  EXPECT_EQ(assigned.value().at("assignee").at("user_id"), json::value(longest));
  EXPECT_EQ(assigned.value().at("assignee").at("name"), json::value("Someone"));
  EXPECT_EQ(heard.lines(), (V{"scenes_changed " + f.id}));

  const std::string before = rows();
  // At 65 bytes the id gets the sentence for someone outside the film, not one about length.
  const Got too_long = call("assign_scene", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"userId", longest + "u"}, {"name", "Bo"}});
  EXPECT_EQ(too_long.text, "They're not in this film");
  EXPECT_TRUE(heard.lines().empty());
  // Assigning the same person succeeds but leaves the row as it was, so the new name "Bo" is not
  // taken up. The change is still announced.
  const Got same = call("assign_scene", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"userId", longest}, {"name", "Bo"}});
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_EQ(same.value().at("assignee").at("name"), json::value("Someone"));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(heard.lines(), (V{"scenes_changed " + f.id}));

  // Leaving out userId clears the assignee, and the name sent along has no effect.
  const Got back = call("assign_scene", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"name", "ignored"}});
  ASSERT_TRUE(back.ok) << back.text;
  EXPECT_TRUE(back.value().at("assignee").is_null());
  EXPECT_EQ(call("approve_shot", json::object{{"projectId", f.id}, {"shotId", "shot"}, {"approve", true}}).text, "null");
  // The lines were not read between the two calls, so one from each is expected here, in the order
  // of the calls.
  EXPECT_EQ(heard.lines(), (V{"scenes_changed " + f.id, "canvas_changed " + f.id + " - r- you -"}));
}

}  // namespace
