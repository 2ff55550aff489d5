// Canvas batches, notes and the bell on a real core: who may send which operation, the events
// a batch sends, and the bell's read marks and banners.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/api/canvas.hpp"
#include "core/context/file.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/core/repo/fixture_canvas.hpp"
#include "tests/support/command.hpp"

namespace {

namespace api = quorvella_core::api;
namespace ops = quorvella_core::canvas::ops;
namespace fs = std::filesystem;
using quorvella_test::Facade;
using V = std::vector<std::string>;

// The signed-in user, and also the user_id on the notifications inserted below, so that they
// belong to this user's bell.
constexpr const char* me = "0b7e2a94-5b8f-4c1e-9a3d-6f0e1c2d3b4a";

using quorvella_test::said;

// Sets up a film with a canvas that holds a group node, one live note and one deleted note. Both
// notes are signed usr_ada and not by the signed-in user, which is what the permission cases turn
// on.
class Canvas : public Facade {
 protected:
  Canvas() : f(film()), cnv(canvas(f.id, f.s01)) {
    fs::create_directories(dir / f.id);
    sign_in(me);
    quorvella_test::node(*this, "c1", cnv, {.kind = "group"});
    quorvella_test::note(*this, "ada", f.id, {.canvas = cnv, .text = "note", .author_id = "usr_ada"});
    quorvella_test::note(*this, "gone", f.id, {.canvas = cnv, .author_id = "usr_ada"});
    // The row stays in the table with deleted_at set, so a note_create with this id meets an
    // existing note and counts as bringing it back.
    sql("UPDATE notes SET deleted_at = 'x' WHERE id = 'gone'");
  }

  // Takes operations joined by commas and adds the brackets itself. A batch that cannot be read
  // throws, so a slip in a test's JSON is not mistaken for a refusal by the API.
  api::Answer<std::int64_t> apply(const std::string& batch, const std::optional<std::string>& op_id = std::nullopt) {
    auto read = ops::read(quorvella_base::json::parse_strict("[" + batch + "]").value());
    if (!read) throw std::runtime_error(read.error().message);
    return api::canvas_apply(core, f.id, cnv, read.value(), op_id, std::nullopt);
  }
  // A film only on this computer whose Brief another install owns.
  void owned_elsewhere() {
    const fs::path brief = dir / f.id / "context.md";
    quorvella_test::write_file(brief, "brief");
    quorvella_test::write_file(quorvella_core::context::owner_path(brief),
                               quorvella_core::context::owner_text({"another-install", "Bo", "x"}));
  }
  std::string notes() const { return q("SELECT id || ':' || text || ':' || x FROM live_notes ORDER BY id"); }

  quorvella_test::Film f;
  std::string cnv;
  // Reading lines() clears it, so each check sees what was announced since the last one.
  quorvella_test::Heard heard{core.hub};
};

TEST_F(Canvas, WhoMaySendWhichOperation) {
  const std::string mine = R"({"op":"note_create","note":{"id":"n_mine","text":"mine","x":0,"y":0}})";
  struct Case {
    std::optional<std::string> role;  // none: a film only on this computer
    // False puts another install's owner file beside the Brief before the batch is sent.
    bool dev = true;
    std::string batch;
    std::string answer;
    // Whether the notes or the position of c1 differ afterwards. It guards against a refusal that
    // still wrote part of its batch.
    bool written;
  };
  // A viewer's own note goes through alone, but together with a node update the whole batch is
  // refused and the note is not written. Ada's words are hers, even against the owner; "  note  "
  // passes for an editor because it trims to the text already there, leaving just a move to x 3.
  // Creating "gone" undoes a deletion, which an admin may do and an editor may not.
  const std::vector<Case> cases{
      {"viewer", true, mine, "ok", true},
      {"viewer", true, mine + R"(,{"op":"update","id":"c1","set":{"x":5}})", "You can view this film", false},
      {std::nullopt, false, R"({"op":"update","id":"c1","set":{"x":5}})",
       "Without Development access the canvas is read-only", false},
      {std::nullopt, false, mine, "ok", true},
      {"owner", true, R"({"op":"note_update","id":"ada","set":{"text":"new words"}})", "Only Ada can change this note",
       false},
      {"editor", true, R"({"op":"note_update","id":"ada","set":{"text":"  note  ","x":3}})", "ok", true},
      {"editor", true, R"({"op":"note_create","note":{"id":"gone","text":"back","x":0,"y":0}})",
       "Only Ada or someone with full access can delete this note", false},
      {"admin", true, R"({"op":"note_create","note":{"id":"gone","text":"back","x":0,"y":0}})", "ok", true},
      // A note signed as somebody else: the viewer hears of their role first, the editor is
      // refused by the write.
      {"viewer", true, R"({"op":"note_create","note":{"id":"n_as","text":"x","x":0,"y":0,"author_id":"usr_ada"}})",
       "You can view this film", false},
      {"editor", true, R"({"op":"note_create","note":{"id":"n_as","text":"x","x":0,"y":0,"author_id":"usr_ada"}})",
       "You can only sign notes as yourself", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    // The cases share one database, so notes made by an earlier case are removed and "gone" is
    // deleted again with its first text.
    sql("DELETE FROM notes WHERE id IN ('n_mine', 'n_as')");
    sql("UPDATE notes SET deleted_at = 'x', text = 'note' WHERE id = 'gone'");
    sql("UPDATE projects SET account_id = NULL, role = NULL");
    // Emptying the folder also removes an owner file left by an earlier case, which would make the
    // canvas read-only here too.
    fs::remove_all(dir / f.id);
    fs::create_directories(dir / f.id);
    if (c.role) share(f.id, *c.role);
    if (!c.dev) owned_elsewhere();
    // c1 is a node and not a note, so its x is added to the snapshot separately.
    const std::string before = notes() + q("SELECT x FROM canvas_nodes WHERE id = 'c1'");
    EXPECT_EQ(said(apply(c.batch)), c.answer);
    EXPECT_EQ(notes() + q("SELECT x FROM canvas_nodes WHERE id = 'c1'") != before, c.written);
  }
}

TEST_F(Canvas, PlacedPicturesAnnounceTheirRunsTheRevisionAndTheFilm) {
  const std::string r1 = run(f.id, f.s01);
  const std::string r2 = run(f.id, f.s01);
  const std::string p1 = image(f.id, r1, f.s01);
  const std::string p2 = image(f.id, r2, f.s01);
  const std::string p3 = image(f.id, r1, f.s01);
  // Doubled braces come out of fmt::format as single ones, which leaves plain JSON around the two
  // ids.
  auto card = [](const std::string& id, const std::string& image) {
    return fmt::format(R"({{"op":"create","node":{{"id":"{}","kind":"card","image_id":"{}"}}}})", id, image);
  };
  // p1 and p3 come from the first run and p2 from the second: three cards, but two runs to
  // announce.
  auto placed = apply(card("k1", p1) + "," + card("k2", p2) + "," + card("k3", p3), "op7");
  ASSERT_TRUE(placed) << placed.error().text;
  // The batch moves the revision by one, however many operations it holds.
  EXPECT_EQ(placed.value(), 1);
  // Each run is announced once, in the order its first picture was placed. In the canvas line "r1"
  // is revision 1, not the run; the last line is for the film as a whole and has dashes for canvas
  // and revision.
  EXPECT_EQ(heard.lines(),
            (V{"run_changed " + f.id + " " + r1, "run_changed " + f.id + " " + r2,
               "canvas_changed " + f.id + " " + cnv + " r1 you op7", "canvas_changed " + f.id + " - r- you op7"}));
  // An empty batch writes nothing and answers the revision.
  auto empty = api::canvas_apply(core, f.id, cnv, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), 1);
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " " + cnv + " r1 you -"}));
  // An empty batch still needs an existing canvas, and a refused one announces nothing.
  EXPECT_EQ(said(api::canvas_apply(core, f.id, "cnv_gone", {}, std::nullopt, std::nullopt)), "That canvas is gone");
  EXPECT_TRUE(heard.lines().empty());
}

TEST_F(Canvas, TheBellSendsNothingWhenNothingIsUnreadAndABannerOnce) {
  // Inserts an unread mention for the signed-in user. The note's id also serves as its thread, so
  // opening that note's thread is what marks it read.
  auto notify = [&](const std::string& id, const std::string& note) {
    sql(
        fmt::format("INSERT INTO notifications (id, user_id, project_id, kind, actor_name, source, note_id, thread_id, "
                    "canvas_id, text, created_at) VALUES ('{}', '{}', '{}', 'mention', 'Bo', 'notes', '{}', '{}', "
                    "'{}', 'hi @[Ann](u:usr_1)', '{}')",
                    id, me, f.id, note, note, cnv, quorvella_test::at(5)));
  };
  // Nothing is unread yet, so both calls succeed without an event.
  ASSERT_TRUE(api::notifications_read(core, std::nullopt));
  ASSERT_TRUE(api::thread_opened(core, f.id, "ada"));
  EXPECT_TRUE(heard.lines().empty());

  notify("m1", "ada");
  auto banner = api::notification_banner(core, "m1");
  ASSERT_TRUE(banner);
  ASSERT_TRUE(banner.value());
  // The mention is stored as "@[Ann](u:usr_1)" and shown as "@Ann".
  EXPECT_EQ(banner.value()->second, "hi @Ann");
  // A second request for the same notification succeeds but holds no banner, so it is not shown
  // twice.
  EXPECT_FALSE(api::notification_banner(core, "m1").value());
  // Showing the banner did not mark m1 as read: opening its thread still has something to clear,
  // and so announces it.
  ASSERT_TRUE(api::thread_opened(core, f.id, "ada"));
  EXPECT_EQ(heard.lines(), (V{"notifications_changed", "canvas_changed " + f.id + " - r- you -"}));
  // m1 is read by now and m2 does not exist yet, so this sends nothing. The single pair of events
  // below belongs to m2.
  ASSERT_TRUE(api::thread_opened(core, f.id, "ada"));
  notify("m2", "ada");
  ASSERT_TRUE(api::notifications_read(core, V{"m2"}));
  EXPECT_EQ(heard.lines(), (V{"notifications_changed", "canvas_changed " + f.id + " - r- you -"}));
  auto listed = api::notifications(core);
  ASSERT_TRUE(listed);
  // Notifications that were read stay in the list.
  EXPECT_EQ(listed.value().size(), 2u);
}

TEST_F(Canvas, RepliesAssignmentsAndApprovalsAnnounceWhatTheyChanged) {
  auto reply = api::note_reply(core, f.id, "ada", "  yes ");
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply.value().text, "yes");
  EXPECT_EQ(said(api::note_reply(core, f.id, "ada", "  ")), "A reply needs some words");
  ASSERT_TRUE(api::note_reply_delete(core, f.id, reply.value().id));
  // Two pairs, one from the reply and one from its deletion. The blank reply between them was
  // refused and adds none.
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " - r- you -", "notifications_changed",
                              "canvas_changed " + f.id + " - r- you -", "notifications_changed"}));

  auto assigned = api::assign_scene(core, f.id, f.s01, "usr_2", "Ann");
  ASSERT_TRUE(assigned) << assigned.error().text;
  EXPECT_EQ(assigned.value().id, f.s01);
  EXPECT_EQ(q(fmt::format("SELECT assignee_name FROM scenes WHERE id = '{}'", f.s01)), "Ann");
  EXPECT_EQ(heard.lines(), (V{"scenes_changed " + f.id}));
  // c1 exists but is a group, and it gets the answer that the shot is gone.
  EXPECT_EQ(said(api::approve_shot(core, f.id, "c1", true)), "That shot is gone");
  share(f.id, "editor");
  // Taking an assignment away needs full access just as making one does.
  EXPECT_EQ(said(api::assign_scene(core, f.id, f.s01, std::nullopt, std::nullopt)),
            "Only people with full access can assign");
  // Covers both refusals above, the approval and the assignment.
  EXPECT_TRUE(heard.lines().empty());
}

}  // namespace
