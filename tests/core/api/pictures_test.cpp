// Liking and unliking pictures on a real core, putting removed cards back, hiding and moving
// pictures, whether a size is here, and saving a picture as PNG.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/api/pictures.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/core/repo/fixture_canvas.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace api = quorvella_core::api;
namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
using quorvella_test::Facade;
using V = std::vector<std::string>;

using quorvella_test::said;

// Runs the picture operations on a core with one film, one run in its folder s01 and one picture
// of that run. The tests lay out cards, groups and further pictures directly, call an operation,
// then compare its answer, the rows in the database and the events heard. Reading the events
// empties their queue, so each comparison covers what was sent since the one before.
class PictureOps : public Facade {
 protected:
  PictureOps() : f(film()), r(run(f.id, f.s01)), pic(image(f.id, r, f.s01)) { fs::create_directories(dir / f.id); }

  // Rows come back joined by commas, such as "c1@cnv_1,c2@cnv_1", sorted by canvas, then z, then
  // id, so the expected text must follow that order.
  std::string live_cards() const {
    return q("SELECT id || '@' || canvas_id FROM live_canvas_nodes WHERE kind = 'card' ORDER BY canvas_id, z, id");
  }
  std::string revision(const std::string& canvas) const {
    return q(fmt::format("SELECT revision FROM canvases WHERE id = '{}'", canvas));
  }

  // The order of these members matters: the run is made from the film and the picture from both,
  // and members are initialised in the order they are declared. The subscription comes last, after
  // the three exist.
  quorvella_test::Film f;
  std::string r;
  std::string pic;
  quorvella_test::Heard heard{core.hub};
};

TEST_F(PictureOps, UnlikingTakesEveryCardOffInCanvasOrderAndRestoringPutsThemBack) {
  const std::string a = canvas(f.id);
  const std::string b = canvas(f.id, f.s01);
  // The operation goes through canvases by id, not by age, so the test sorts the two ids. minmax
  // returns references here, which hold because a and b are named variables that outlive them.
  const auto [first, second] = std::minmax(a, b);
  quorvella_test::node(*this, "grp", first, {.kind = "group"});
  // The card with the higher z is made first, so that the order of creation can't pass for the
  // order by z.
  const std::string top = card(first, pic, 2);
  const std::string low = card(first, pic, 1);
  const std::string other_canvas = card(second, pic, 0);
  const std::string in_group = "in_grp";
  quorvella_test::node(*this, in_group, first, {.kind = "card", .parent = "grp", .image = pic, .z = 3});
  const std::string stranger = image(f.id, r, f.s01);
  const std::string strangers_card = card(second, stranger, 5);
  // Written straight to the table, so no event or canvas revision comes from the like itself.
  sql(fmt::format("UPDATE images SET liked = 1 WHERE id = '{}'", pic));

  auto unliked = api::set_liked(core, f.id, pic, false);
  ASSERT_TRUE(unliked) << unliked.error().text;
  EXPECT_FALSE(unliked.value().image.liked);
  V removed;
  for (const auto& n : unliked.value().removed) removed.push_back(n.id + "@" + n.canvas_id);
  // Canvas goes before z: the first canvas gives its cards at z 1, 2 and 3, the one inside the
  // group included, and the second canvas's card at z 0 still comes last.
  EXPECT_EQ(removed, (V{low + "@" + first, top + "@" + first, in_group + "@" + first, other_canvas + "@" + second}));
  // Three cards left this canvas in one batch, so its revision rises by one and not by three.
  EXPECT_EQ(revision(first), "1");
  EXPECT_EQ(revision(second), "1");
  EXPECT_EQ(heard.lines(),
            (V{"run_changed " + f.id + " " + r, "canvas_changed " + f.id + " " + first + " r1 you -",
               "canvas_changed " + f.id + " " + second + " r1 you -", "canvas_changed " + f.id + " - r- - -"}));
  EXPECT_EQ(q(fmt::format("SELECT kind || ' ' || data_json FROM events WHERE ref_id = '{}'", pic)),
            R"(liked {"liked":false})");

  // The group went meanwhile; the stranger's card was never this picture's.
  sql("UPDATE canvas_nodes SET deleted_at = 'x' WHERE id = 'grp'");
  auto cards = unliked.value().removed;
  // Builds a card that unliking never removed: a copy of the first one with the other picture's
  // card id and image id. Restoring must pass over it.
  cards.push_back(cards.front());
  cards.back().id = strangers_card;
  cards.back().image_id = stranger;
  auto restored = api::restore_cards(core, f.id, pic, cards);
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(q(fmt::format("SELECT liked FROM images WHERE id = '{}'", pic)), "1");
  // The card from the deleted group is not restored, and the other picture's card is there once,
  // as before.
  EXPECT_EQ(live_cards(), fmt::format("{}@{},{}@{},{}@{},{}@{}", low, first, top, first, other_canvas, second,
                                      strangers_card, second));
  // The like's events, then one batch per canvas in the order the cards named them.
  EXPECT_EQ(heard.lines(), (V{"run_changed " + f.id + " " + r, "canvas_changed " + f.id + " - r- - -",
                              "canvas_changed " + f.id + " " + first + " r2 you -",
                              "canvas_changed " + f.id + " " + second + " r2 you -"}));
}

TEST_F(PictureOps, ALikeRemovesNothingAndRefusalsChangeNothing) {
  auto liked = api::set_liked(core, f.id, pic, true);
  ASSERT_TRUE(liked);
  EXPECT_TRUE(liked.value().removed.empty());
  // The key is written even when nothing was removed, as an empty array.
  EXPECT_NE(quorvella_base::json::write(api::to_json(liked.value())).find(R"("removed":[])"), std::string::npos);
  EXPECT_EQ(heard.lines(), (V{"run_changed " + f.id + " " + r, "canvas_changed " + f.id + " - r- - -"}));

  const auto other = film("Other");
  const std::string mine = dump(f.id);
  EXPECT_EQ(said(api::set_liked(core, other.id, pic, false)), "That image no longer exists");
  EXPECT_EQ(dump(f.id), mine);
  share(f.id, "viewer");
  // Sharing changes the film's rows itself, so a fresh dump is needed to compare the refusals
  // with.
  const std::string shared = dump(f.id);
  EXPECT_EQ(said(api::set_liked(core, f.id, pic, false)), "You can view this film");
  EXPECT_EQ(said(api::restore_cards(core, f.id, pic, {})), "You can view this film");
  EXPECT_EQ(dump(f.id), shared);
  EXPECT_TRUE(heard.lines().empty());
}

TEST_F(PictureOps, HidingAndShowingRunsAndPictures) {
  const std::string second = image(f.id, r, f.s01);
  const V one{pic};
  // The picture is hidden by itself before its run is. Showing the run brings back what was hidden
  // with it, not what was hidden separately.
  ASSERT_TRUE(api::hide_images(core, f.id, one));
  ASSERT_TRUE(api::hide_run(core, f.id, r));
  ASSERT_TRUE(api::unhide_run(core, f.id, r));
  // The picture hidden alone before its run stays hidden.
  EXPECT_EQ(hidden("images", second), "visible");
  EXPECT_NE(hidden("images", pic), "visible");
  const V ev{"run_changed " + f.id + " " + r, "canvas_changed " + f.id + " - r- - -", "scenes_changed " + f.id};
  auto lines = heard.lines();
  // Three operations with three events each: the run, the film's canvases and its scenes.
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_EQ(V(lines.begin(), lines.begin() + 3), ev);

  // One unknown id refuses the whole list, so the valid picture named before it must still be
  // visible.
  const V mixed{second, "img_nope"};
  EXPECT_EQ(said(api::hide_images(core, f.id, mixed)), "That image isn't in this project");
  EXPECT_EQ(hidden("images", second), "visible");
  // An empty list is a success. It names no run, so run_changed is missing, but the two events for
  // the film are still sent.
  EXPECT_TRUE(api::hide_images(core, f.id, V{}));
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " - r- - -", "scenes_changed " + f.id}));

  const std::string busy = run(f.id, f.s01, "running");
  EXPECT_EQ(said(api::hide_run(core, f.id, busy)), "This batch isn't finished. Cancel it first.");
  EXPECT_TRUE(api::hide_run(core, f.id, run(f.id, f.s01, "failed")));
  EXPECT_EQ(said(api::unhide_run(core, film("B").id, r)), "That batch isn't in this project");
}

TEST_F(PictureOps, MovingToTheFolderAPictureIsInMovesNothing) {
  const V one{pic};
  auto same = api::move_images(core, f.id, one, f.s01);
  ASSERT_TRUE(same) << same.error().text;
  // The answer lists the runs whose pictures moved. It is empty here because the picture is
  // already in s01; moving it to S02 below gives its run.
  EXPECT_TRUE(same.value().empty());
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " - r- - -", "scenes_changed " + f.id}));
  const std::string s02 = folder(f.id, "scene", "S02");
  auto moved = api::move_images(core, f.id, one, s02);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.value(), V{r});
  EXPECT_EQ(heard.lines(),
            (V{"run_changed " + f.id + " " + r, "canvas_changed " + f.id + " - r- - -", "scenes_changed " + f.id}));
  EXPECT_EQ(said(api::move_images(core, f.id, one, f.characters)),
            "Frames go in a scene or an asset, not in Characters");
}

TEST_F(PictureOps, ASizeIsHereWithoutAnEngineAndAsTheEngineFindsIt) {
  // With no media engine set up, a size counts as here although no file exists.
  EXPECT_TRUE(api::media_here(core, f.id, "abc", "o"));
  auto media = with_media();
  fs::create_directories(dir / "films");
  const fs::path file = dir / "films" / "abc.webp";
  // Tells the engine which object belongs at which path without writing a file, so both sizes are
  // known but absent.
  media->knows(file, {f.id, blobs::Original{"abc"}, "x"});
  media->knows(dir / "films" / "abc-512.webp", {f.id, blobs::Size{"abc", "512"}, "x"});
  EXPECT_FALSE(api::media_here(core, f.id, "abc", "o"));
  EXPECT_FALSE(api::media_here(core, f.id, "abc", "512"));
  // A size the engine can't place counts as here; a PNG beside the wanted name does too.
  EXPECT_TRUE(api::media_here(core, f.id, "abc", "256"));
  quorvella_test::write_file(dir / "films" / "abc.png", "png");
  EXPECT_TRUE(api::media_here(core, f.id, "abc", "o"));
  // The PNG stands in for the original alone; the 512 size is still absent.
  EXPECT_FALSE(api::media_here(core, f.id, "abc", "512"));
}

TEST_F(PictureOps, AnExportedPictureIsAPng) {
  const fs::path path = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", pic));
  fs::create_directories(path.parent_path());
  auto export_to = [&](const std::string& image, const fs::path& dest) {
    return quorvella_test::as_you(rt, api::export_image(core, rt.blocking(), f.id, image, dest.string()));
  };
  // The picture has a row and a path but no file yet, so the export fails with a sentence.
  EXPECT_EQ(said(export_to(pic, dir / "out.png")), "This file is missing");
  const auto picture = vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3)) + 90;
  const std::string png = quorvella_test::saved(picture, ".png");
  quorvella_test::write_file(path, png);
  ASSERT_TRUE(export_to(pic, dir / "out.png"));
  // A PNG source comes out byte for byte the same.
  EXPECT_EQ(quorvella_test::read_file(dir / "out.png"), png);

  // The same path now holds JPEG data, which has to be converted. The bytes can't be compared
  // then, so the PNG signature and the width of 8 are checked.
  quorvella_test::write_file(path, quorvella_test::saved(picture, ".jpg"));
  ASSERT_TRUE(export_to(pic, dir / "jpeg.png"));
  EXPECT_EQ(quorvella_test::read_file(dir / "jpeg.png").substr(0, 4), "\x89PNG");
  EXPECT_EQ(vips::VImage::new_from_file((dir / "jpeg.png").c_str()).width(), 8);
  EXPECT_EQ(said(export_to("img_nope", dir / "x.png")), "That image no longer exists");
  EXPECT_TRUE(heard.lines().empty());
}

}  // namespace
