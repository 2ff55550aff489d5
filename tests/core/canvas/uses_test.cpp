// Where pictures are used: places and their labels, open notes, locks, shot covers, nodes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/canvas/read.hpp"
#include "core/db/db.hpp"
#include "tests/core/repo/fixture_canvas.hpp"

namespace {

namespace read = quorvella_core::canvas::read;
namespace model = quorvella_core::canvas::model;
using quorvella_test::at;
using quorvella_test::NodeSeed;
using quorvella_test::refusal;

// Writes each place as canvas/scene code/label, with "-" when there is no scene code, so one
// string checks content and order together.
std::string places(const model::ImageUse& use) {
  std::string out;
  for (const model::Place& p : use.places) {
    out += fmt::format("{}{}/{}/{}", out.empty() ? "" : " | ", p.canvas_id, p.scene_code.value_or("-"), p.label);
  }
  return out;
}

class Uses : public quorvella_test::Records {
 protected:
  Uses() : f(film()), r(run(f.id, f.s01)) {}
  // Asks for one picture. A failed read is recorded and an empty use returned, so the test goes on
  // to its own comparison instead of dereferencing an error.
  model::ImageUse use(const std::string& image) {
    auto got = read::image_uses(db(), f.id, {image});
    if (!got) ADD_FAILURE() << got.error().to_string();
    return got && got.value().size() == 1 ? got.value()[0] : model::ImageUse{};
  }
  void named(const std::string& id, const std::string& name) {
    sql(fmt::format("UPDATE canvas_nodes SET name = '{}' WHERE id = '{}'", name, id));
  }
  // Takes the card first and the parent second, the reverse of their order in the SQL.
  void in(const std::string& card, const std::string& parent) {
    sql(fmt::format("UPDATE canvas_nodes SET parent_id = '{}' WHERE id = '{}'", parent, card));
  }
  quorvella_test::Film f;
  std::string r;
};

// Eleven cards give nine places: the two loose cards on S02 share one, and so do the two cards in
// unnamed groups on S01. The order is the film's canvas, then scenes, then assets.
TEST_F(Uses, OnePlacePerCanvasAndLabelInFilmThenSceneOrder) {
  const std::string s02 = folder(f.id, "scene", "S02", std::nullopt, 1);
  const std::string asset = folder(f.id, "asset", "Ada", f.characters);
  const std::string p = image(f.id, r, f.s01);
  // Made without a scene, so its place has neither a code nor a scene id.
  const std::string film_cnv = canvas(f.id);
  const std::string c01 = canvas(f.id, f.s01);
  const std::string c02 = canvas(f.id, s02);
  const std::string ca = canvas(f.id, asset);

  // Asset canvas first by z: places still come after every scene.
  card(ca, p, -5);
  // Two loose cards on one canvas: one place.
  card(c02, p, 1);
  // Same canvas and same label as the card before, which is what makes two cards one place; z
  // plays no part.
  card(c02, p, 2);
  // Groups on S01: a named one, a blank one, one of spaces only, and a deleted parent.
  quorvella_test::node(*this, "g_named", c01);
  // The label is the trimmed name, "Props".
  named("g_named", "  Props  ");
  quorvella_test::node(*this, "g_blank", c01);
  quorvella_test::node(*this, "g_spaces", c01);
  named("g_spaces", "   ");
  quorvella_test::node(*this, "g_gone", c01);
  in(card(c01, p, 3), "g_named");
  // A group without a name and one named with spaces both read "Group", so these two cards merge.
  in(card(c01, p, 4), "g_blank");
  in(card(c01, p, 5), "g_spaces");
  // Its parent is deleted just below, and the card then counts as lying loose on the canvas.
  in(card(c01, p, 6), "g_gone");
  sql("UPDATE canvas_nodes SET deleted_at = 'x' WHERE id = 'g_gone'");
  // Shots of a strip on S01: equal z numbered by id; shot 10 sorts after shot 2.
  quorvella_test::node(*this, "strip", c01, {.kind = "shots"});
  for (int i = 1; i <= 10; ++i) {
    // shot_03 gets z 2, the same as shot_02. The id breaks the tie, so they remain shots 2 and 3
    // and the labels below don't move.
    quorvella_test::node(*this, fmt::format("shot_{:02}", i), c01,
                         {.kind = "shot", .parent = "strip", .z = i == 3 ? 2.0 : static_cast<double>(i)});
  }
  in(card(c01, p, 7), "shot_10");
  in(card(c01, p, 8), "shot_03");
  in(card(c01, p, 9), "shot_02");
  card(film_cnv, p, 10);

  // Within one canvas the labels sort with their numbers read as numbers. Sorted as plain text,
  // "Shot 10" would come before "Shot 2".
  EXPECT_EQ(places(use(p)), fmt::format("{0}/-/Canvas | {1}/S01/Canvas | {1}/S01/Group | {1}/S01/Props | "
                                        "{1}/S01/Shot 2 | {1}/S01/Shot 3 | {1}/S01/Shot 10 | {2}/S02/Canvas | "
                                        "{3}/Ada/Canvas",
                                        film_cnv, c01, c02, ca));
  const auto u = use(p);
  EXPECT_FALSE(u.places[0].scene_id.has_value());
  EXPECT_EQ(u.places[1].scene_id, f.s01);
}

TEST_F(Uses, AShotIsNumberedOnItsOwnCanvasOnly) {
  // Another film's canvas holds unparented shots that sort before ours.
  const quorvella_test::Film other = film("Other");
  const std::string theirs = canvas(other.id, other.s01);
  // Like z_shot, these have no parent. If the numbering looked at the missing parent alone, both
  // would come first and z_shot would be shot 3.
  quorvella_test::node(*this, "a_shot", theirs, {.kind = "shot", .z = -1});
  quorvella_test::node(*this, "b_shot", theirs, {.kind = "shot", .z = -1});
  const std::string c01 = canvas(f.id, f.s01);
  quorvella_test::node(*this, "z_shot", c01, {.kind = "shot", .z = 0});
  auto w = db().conn();
  auto label = read::place_label(*w, std::string("z_shot"));
  ASSERT_TRUE(label) << label.error().to_string();
  EXPECT_EQ(label.value(), "Shot 1");
  // No node and an unknown node are not errors; both are labelled as the canvas itself.
  EXPECT_EQ(read::place_label(*w, std::nullopt).value(), "Canvas");
  EXPECT_EQ(read::place_label(*w, std::string("nowhere")).value(), "Canvas");
}

TEST_F(Uses, NotesLocksAndRefusals) {
  // The asset gets the later time, at(2), and its variant at(1). That is why "Ada·A" is expected
  // ahead of "Ada" in the locks, where sorting by name would turn them round.
  const std::string asset = folder(f.id, "asset", "Ada", f.characters, 0, at(2));
  const std::string variant = folder(f.id, "variant", "A", asset, 0, at(1));
  const std::string gone = folder(f.id, "asset", "Bob", f.characters, 0, at(0));
  const std::string p = image(f.id, r, f.s01);
  // This local hides the query helper q() for the rest of the test.
  const std::string q = image(f.id, r, f.s01);
  lock(asset, p);
  lock(variant, p);
  lock(gone, p);
  // The lock row stays, but a deleted folder no longer counts as holding the picture.
  mark_deleted(gone);
  lock(f.s01, p);  // a scene's lock is no folder lock here
  using quorvella_test::note;
  // Five notes are seeded and two count. One done, one reply and one deleted are left out.
  note(*this, "open1", f.id, {.image = p});
  note(*this, "open2", f.id, {.image = p});
  note(*this, "done", f.id, {.image = p, .done_at = "d"});
  note(*this, "reply", f.id, {.image = p, .parent = "open1"});
  note(*this, "marked", f.id, {.image = p});
  sql("UPDATE notes SET deleted_at = 'x' WHERE id = 'marked'");

  // The answer has one entry for each id asked for, in the same order, so the repeated p appears
  // twice.
  auto both = read::image_uses(db(), f.id, {p, q, p});
  ASSERT_TRUE(both) << both.error().to_string();
  ASSERT_EQ(both.value().size(), 3u);
  const model::ImageUse& u = both.value()[0];
  EXPECT_EQ(u.image_id, p);
  EXPECT_TRUE(u.places.empty());
  EXPECT_EQ(u.notes, 2);
  EXPECT_EQ(u.locked, (std::vector<std::string>{"Ada·A", "Ada"}));
  EXPECT_EQ(both.value()[1].notes, 0);
  EXPECT_EQ(both.value()[2].image_id, p);

  // Hidden pictures are still the film's; another film's picture refuses the whole list.
  hide("images", q);
  EXPECT_TRUE(read::image_uses(db(), f.id, {q}));
  const quorvella_test::Film other = film("Other");
  const std::string theirs = image(other.id, run(other.id, other.s01), other.s01);
  // In the first list p alone would pass. One foreign id is enough to refuse it all, with the same
  // sentence as an id that doesn't exist.
  for (const auto& ids : {std::vector<std::string>{p, theirs}, std::vector<std::string>{"img_none"}}) {
    auto refused = read::image_uses(db(), f.id, ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refusal(refused.error()), "That image isn't in this project");
  }
}

TEST_F(Uses, NotesOnPicturesComeSignedWithTheirThreads) {
  const std::string p = image(f.id, r, f.s01);
  const std::string q = image(f.id, r, f.s01);
  using quorvella_test::note;
  // Seeded ahead of the earlier note, so the expected order can only come from created_at.
  note(*this, "late", f.id, {.image = p, .created_at = at(5)});
  note(*this, "early", f.id, {.image = p, .created_at = at(1)});
  note(*this, "on_q", f.id, {.image = q});
  note(*this, "answer", f.id, {.image = p, .parent = "early"});
  // The notes follow the order of the ids, and a repeated id repeats its notes. An unknown id is
  // skipped here, whereas image_uses refuses it.
  auto notes = read::image_notes(db(), f.id, {q, p, "img_none", q});
  ASSERT_TRUE(notes) << notes.error().to_string();
  std::string got;
  for (const model::Note& n : notes.value()) got += n.id + "(" + std::to_string(n.replies.size()) + ") ";
  // "answer" shows up only in the count of "early", not as a note of its own.
  EXPECT_EQ(got, "on_q(0) early(1) late(0) on_q(0) ");
}

TEST_F(Uses, ShotCoversKeepTheirPlacesInTheStrip) {
  const std::string c01 = canvas(f.id, f.s01);
  quorvella_test::node(*this, "strip", c01, {.kind = "shots"});
  std::vector<std::string> pictures;
  for (int i = 1; i <= 4; ++i) {
    quorvella_test::node(*this, fmt::format("shot{}", i), c01,
                         {.kind = "shot", .parent = "strip", .z = static_cast<double>(i)});
    pictures.push_back(image(f.id, r, f.s01));
    // Shot 2 gets a picture but no card, so pictures[i - 1] still belongs to shot i while this
    // shot has no cover.
    if (i != 2) in(card(c01, pictures.back()), fmt::format("shot{}", i));
  }
  // Reads again on each call, and returns the error text on failure so that the comparison prints
  // it.
  auto labels = [&] {
    auto covers = read::scene_shot_covers(db(), f.id, f.s01);
    if (!covers) return covers.error().to_string();
    std::string out;
    for (const model::ShotCover& c : covers.value()) out += fmt::format("{}:{}:{} ", c.shot_id, c.label, c.image.id);
    return out;
  };
  // Shots without a cover are left out after numbering, so the list goes from 1 to 3 and a label
  // matches the shot's place in the strip.
  EXPECT_EQ(labels(), fmt::format("shot1:Shot 1:{} shot3:Shot 3:{} shot4:Shot 4:{} ", pictures[0], pictures[2],
                                  pictures[3]));
  // The only card of shot 3 shows a hidden picture: no cover, and the numbers stay.
  hide("images", pictures[2]);
  EXPECT_EQ(labels(), fmt::format("shot1:Shot 1:{} shot4:Shot 4:{} ", pictures[0], pictures[3]));

  // A scene without a canvas gives none and makes no canvas.
  const std::string s02 = folder(f.id, "scene", "S02", std::nullopt, 1);
  // Reading must not create anything: the scene had no canvas before the call, and the count below
  // is still 0.
  auto none = read::scene_shot_covers(db(), f.id, s02);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM canvases WHERE scene_id = '{}'", s02)), "0");
}

// The id alone is not enough. The node has to be on the canvas asked about and not deleted;
// otherwise the answer is false rather than an error.
TEST_F(Uses, NodeOnIsOnlyTheLiveNodeOfThatCanvas) {
  const std::string c01 = canvas(f.id, f.s01);
  const std::string film_cnv = canvas(f.id);
  quorvella_test::node(*this, "g", c01);
  quorvella_test::node(*this, "marked", c01);
  sql("UPDATE canvas_nodes SET deleted_at = 'x' WHERE id = 'marked'");
  EXPECT_TRUE(read::node_on(db(), c01, "g").value());
  EXPECT_FALSE(read::node_on(db(), film_cnv, "g").value());
  EXPECT_FALSE(read::node_on(db(), c01, "marked").value());
}

}  // namespace
