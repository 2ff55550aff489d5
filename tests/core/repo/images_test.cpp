// Picture records: recording once per run and index, liking and the cards unliking removes,
// hiding and showing pictures and batches by stamp, and the runs with liked pictures.
#include "core/repo/images.hpp"

#include <chrono>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/canvas/write.hpp"
#include "core/db/tx.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace db = quorvella_core::db;
namespace images = quorvella_core::repo::images;
namespace canvas_write = quorvella_core::canvas::write;
using quorvella_core::Error;
using quorvella_test::at;
using quorvella_test::refusal;
using Ids = std::vector<std::string>;

// The helpers read the tables directly, so a test sees what was stored and not just what a call
// answered.
class Images : public quorvella_test::Records {
 protected:
  // Gives flag and stamp as one text, with "-" for a missing stamp: a picture that isn't liked
  // reads "0:-".
  std::string liked(const std::string& id) const {
    return q(fmt::format("SELECT liked || ':' || COALESCE(liked_at, '-') FROM images WHERE id = '{}'", id));
  }
  // Several rows come back in one string, so comparing it with a single id also shows that no
  // other card is live.
  std::string live_cards() const { return q("SELECT id FROM live_canvas_nodes ORDER BY id"); }
};

TEST_F(Images, ARunHoldsOnePicturePerIndexInItsFolderOfTheMoment) {
  auto f = film();
  auto r = run(f.id, f.s01);
  auto loose = run(f.id, std::nullopt);
  const std::string hash(64, 'a');
  ASSERT_TRUE(images::insert_image(db(), r, f.id, "png", hash, 0, 640, 480));
  // Taken before the second insert, to compare id, width and stamp afterwards.
  const std::string first =
      q(fmt::format("SELECT id || '|' || w || '|' || created_at FROM images WHERE run_id = '{}'", r));
  // Index 0 of this run is taken. The call still succeeds, but the row keeps its first file and
  // size, so recording a picture twice does no harm.
  ASSERT_TRUE(images::insert_image(db(), r, f.id, "jpg", std::string(64, 'b'), 0, 10, 10));
  EXPECT_EQ(q(fmt::format("SELECT id || '|' || w || '|' || created_at FROM images WHERE run_id = '{}'", r)), first);
  // The same hash and index are fine in another run, since a picture is kept once per run and
  // index and not once per content.
  ASSERT_TRUE(images::insert_image(db(), loose, f.id, "png", hash, 0, 1, 1));

  auto mine = images::images_for_run(db(), r).value();
  ASSERT_EQ(mine.size(), 1u);
  // insert_image is given no folder; the picture takes it from its run, and a run without a folder
  // gives a picture without one.
  EXPECT_EQ(mine[0].scene_id, f.s01);
  // The path is put together from the data directory, the project id, the hash and the extension.
  EXPECT_EQ(mine[0].path, fmt::format("{}/images/{}.png", (dir / f.id).string(), hash));
  EXPECT_EQ(images::images_for_run(db(), loose).value().at(0).scene_id, std::nullopt);
  EXPECT_TRUE(images::images_for_run(db(), "run_none").value().empty());

  // A run that doesn't exist shows up as a database error here, not as NotFound.
  auto orphan = images::insert_image(db(), "run_none", f.id, "png", hash, 0, 1, 1);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(Error::Kind::Db));
}

TEST_F(Images, LookUpsByIdFindHiddenPicturesButNotOtherFilms) {
  auto f = film();
  auto other = film("Other");
  auto r = run(f.id, f.s01);
  auto a = image(f.id, r, f.s01);
  auto b = image(f.id, r, f.s01);
  hide("images", b);
  // Hiding doesn't affect a look-up by id, while images_for_run below leaves the picture out.
  EXPECT_EQ(images::get_image(db(), b).value().id, b);
  EXPECT_EQ(images::get_image_in_project(db(), f.id, b).value().id, b);
  EXPECT_TRUE(images::image_hidden(db(), f.id, b).value());
  EXPECT_FALSE(images::image_hidden(db(), f.id, a).value());
  EXPECT_EQ(images::get_image(db(), "img_x").error().to_string(), "not found: image img_x");
  // A picture of another film is answered like a missing one, with the project mentioned in the
  // sentence.
  EXPECT_EQ(images::get_image_in_project(db(), other.id, a).error().to_string(),
            fmt::format("not found: image {} in this project", a));
  EXPECT_EQ(images::image_hidden(db(), other.id, a).error().to_string(),
            fmt::format("not found: image {} in this project", a));
  // Only `a` is visible, by idx.
  auto list = images::images_for_run(db(), r).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, a);

  // Position 0 refers to a picture and position 1 to an upload. Position 2 has no row, and both of
  // the latter must answer with no image instead of an error.
  sql(
      fmt::format("INSERT INTO run_references (run_id, position, image_id, upload_id) VALUES ('{0}', 0, '{1}', NULL), "
                  "('{0}', 1, NULL, 'up_1')",
                  r, a));
  EXPECT_EQ(images::recorded_reference_image(db(), r, 0).value(), a);
  EXPECT_EQ(images::recorded_reference_image(db(), r, 1).value(), std::nullopt);
  EXPECT_EQ(images::recorded_reference_image(db(), r, 2).value(), std::nullopt);
}

TEST_F(Images, UnlikingTakesThePictureOffEveryCanvasWithOneRevisionEach) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  auto other = image(f.id, run(f.id, f.s01), f.s01);
  auto one = canvas(f.id, f.s01);
  auto two = canvas(f.id, s2);
  // The z values run against the order of creation, so the removed cards show which of the two
  // they are sorted by: b with 1 comes before a with 2.
  auto a = card(one, pic, 2);
  auto b = card(one, pic, 1);
  auto c = card(two, pic);
  auto stays = card(two, other);

  auto liked = canvas_write::set_liked(db(), f.id, pic, true).value();
  EXPECT_TRUE(liked.image.liked);
  // Liking places no card, so no canvas gets a new revision.
  EXPECT_TRUE(liked.revs.empty());
  const std::string first_like = *liked.image.liked_at;
  auto again = canvas_write::set_liked(db(), f.id, pic, true).value();
  // Liking a liked picture again renews its stamp. The stamps are compared as text.
  EXPECT_GT(*again.image.liked_at, first_like);

  auto unliked = canvas_write::set_liked(db(), f.id, pic, false).value();
  EXPECT_FALSE(unliked.image.liked);
  EXPECT_EQ(unliked.image.liked_at, std::nullopt);
  // Three cards on two canvases give two revisions: the two cards on the first canvas go in one
  // step.
  ASSERT_EQ(unliked.revs.size(), 2u);
  EXPECT_EQ(unliked.revs[0].canvas_id, one);
  EXPECT_EQ(unliked.revs[0].revision, 1);
  ASSERT_EQ(unliked.revs[0].removed.size(), 2u);
  EXPECT_EQ(unliked.revs[0].removed[0].id, b);  // by z
  EXPECT_EQ(unliked.revs[0].removed[1].id, a);
  EXPECT_EQ(unliked.revs[1].canvas_id, two);
  ASSERT_EQ(unliked.revs[1].removed.size(), 1u);
  EXPECT_EQ(unliked.revs[1].removed[0].id, c);
  // The card of the other picture is the one left, though it shares a canvas with a removed card.
  EXPECT_EQ(live_cards(), stays);
  // The stored history must tell the same as the answer: one row per canvas, with the removed ids
  // in z order. The dash stands for an op_id that is NULL.
  EXPECT_EQ(
      q("SELECT canvas_id || ':' || revision || ':' || origin || ':' || IFNULL(op_id, '-') || ':' || touched_json "
        "FROM canvas_revisions ORDER BY canvas_id"),
      fmt::format("{}:1:you:-:[\"{}\",\"{}\"],{}:1:you:-:[\"{}\"]", one, b, a, two, c));
  // A picture on no canvas: nothing more to remove.
  EXPECT_TRUE(canvas_write::set_liked(db(), f.id, pic, false).value().revs.empty());
  // Unliking a second time found no cards, so both canvases are still at revision 1.
  EXPECT_EQ(q("SELECT GROUP_CONCAT(revision) FROM canvases ORDER BY id"), "1,1");

  auto elsewhere = canvas_write::set_liked(db(), film("Other").id, pic, true);
  EXPECT_EQ(elsewhere.error().to_string(), fmt::format("not found: image {} in this project", pic));
}

TEST_F(Images, WhenACardCantBeRemovedTheLikeStaysAsItWas) {
  auto f = film();
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  auto cnv = canvas(f.id, f.s01);
  card(cnv, pic);
  ASSERT_TRUE(canvas_write::set_liked(db(), f.id, pic, true));
  const std::string before = liked(pic);
  // Makes the unlike fail at the point where it records the canvas revision, so a change made
  // before that has to be rolled back.
  sql("CREATE TEMP TRIGGER no_revisions BEFORE INSERT ON canvas_revisions BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto r = canvas_write::set_liked(db(), f.id, pic, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Db));
  // Flag, stamp, card and canvas revision must all be as before, which holds only if the unlike
  // and the removal share one transaction.
  EXPECT_EQ(liked(pic), before);
  EXPECT_EQ(q("SELECT COUNT(*) FROM live_canvas_nodes"), "1");
  EXPECT_EQ(q("SELECT revision FROM canvases"), "0");
}

TEST_F(Images, UnlikeUnlessPlacedLeavesAPictureOnACanvasAlone) {
  auto f = film();
  auto placed = image(f.id, run(f.id, f.s01), f.s01);
  auto loose = image(f.id, run(f.id, f.s01), f.s01);
  card(canvas(f.id), placed);
  ASSERT_TRUE(canvas_write::set_liked(db(), f.id, placed, true));
  ASSERT_TRUE(canvas_write::set_liked(db(), f.id, loose, true));
  const std::string before = liked(placed);
  // An empty optional means the picture was left alone because it has a card. That is an answer
  // and not an error, unlike the other film's picture at the end.
  EXPECT_EQ(images::unlike_unless_placed(db(), f.id, placed).value(), std::nullopt);
  EXPECT_EQ(liked(placed), before);
  auto unliked = images::unlike_unless_placed(db(), f.id, loose).value();
  ASSERT_TRUE(unliked);
  EXPECT_FALSE(unliked->liked);
  EXPECT_EQ(liked(loose), "0:-");
  EXPECT_EQ(images::unlike_unless_placed(db(), film("Other").id, loose).error().to_string(),
            fmt::format("not found: image {} in this project", loose));
}

TEST_F(Images, HidingPicturesAnswersTheirRunsOnceAndAllOrNothing) {
  auto f = film();
  auto other = film("Other");
  auto r1 = run(f.id, f.s01);
  auto r2 = run(f.id, f.s01);
  auto a = image(f.id, r1, f.s01);
  auto b = image(f.id, r1, f.s01);
  auto c = image(f.id, r2, f.s01);
  auto foreign = image(other.id, run(other.id, other.s01), other.s01);

  // An empty list succeeds and touches no run.
  EXPECT_EQ(images::set_hidden(db(), f.id, Ids{}, true).value(), Ids{});
  // The valid id comes first, so hiding one by one without a rollback would leave it hidden.
  auto refused = images::set_hidden(db(), f.id, Ids{a, foreign}, true);
  EXPECT_EQ(refusal(refused.error()), "That image isn't in this project");
  EXPECT_EQ(hidden("images", a), "visible");

  // Two pictures of one run bring that run once, and both get the same stamp.
  EXPECT_EQ(images::set_hidden(db(), f.id, Ids{b, a}, true).value(), Ids{r1});
  const std::string stamp = hidden("images", a);
  EXPECT_EQ(hidden("images", b), stamp);
  // Already hidden pictures change nothing and bring no run.
  EXPECT_EQ(images::set_hidden(db(), f.id, Ids{a, c}, true).value(), Ids{r2});
  EXPECT_EQ(hidden("images", a), stamp);
  // The runs come in the order of the ids passed in: c brings r2 before a brings r1. The extra
  // parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ(images::set_hidden(db(), f.id, Ids{c, a}, false).value(), (Ids{r2, r1}));
  // The picture is visible already, so nothing changes and its run isn't named.
  EXPECT_EQ(images::set_hidden(db(), f.id, Ids{a}, false).value(), Ids{});
}

TEST_F(Images, OnlyFinishedBatchesHideAndEachComesBackWithExactlyWhatItsStampHid) {
  auto f = film();
  struct Case {
    const char* status;
    bool hides;
  };
  // The first five are still under way and are refused, the other five hide. Failed and cancelled
  // batches count as finished too.
  for (const Case& k :
       {Case{"queued", false}, Case{"running", false}, Case{"awaiting_confirm", false}, Case{"collecting", false},
        Case{"submitting", false}, Case{"cancelled", true}, Case{"failed", true}, Case{"done", true},
        Case{"collect_failed", true}, Case{"unknown", true}}) {
    auto r = run(f.id, f.s01, k.status);
    auto h = images::hide_run(db(), f.id, r);
    EXPECT_EQ(h.has_value(), k.hides) << k.status;
    if (!k.hides) {
      EXPECT_EQ(refusal(h.error()), "This batch isn't finished. Cancel it first.");
      EXPECT_EQ(hidden("runs", r), "visible");
    }
  }

  auto r = run(f.id, f.s01);
  auto shown = image(f.id, r, f.s01);
  auto alone = image(f.id, r, f.s01);
  auto clip = video(f.id, r, f.s01);
  // This picture was hidden on its own earlier, under a stamp that no later hide can share.
  hide("images", alone, "2000-01-01T00:00:00.000000000Z");
  // Hiding the batch gives its stamp to the visible picture and video and leaves the older stamp
  // as it is.
  ASSERT_TRUE(images::hide_run(db(), f.id, r));
  const std::string stamp = hidden("runs", r);
  EXPECT_EQ(hidden("images", shown), stamp);
  EXPECT_EQ(hidden("videos", clip), stamp);
  EXPECT_EQ(hidden("images", alone), "2000-01-01T00:00:00.000000000Z");
  // A second hide must not renew the stamp: showing goes by stamp, and a run with a new one would
  // no longer match the picture and video hidden with it.
  ASSERT_TRUE(images::hide_run(db(), f.id, r));
  EXPECT_EQ(hidden("runs", r), stamp);

  // What carries the run's stamp comes back; the picture hidden earlier stays hidden.
  ASSERT_TRUE(images::unhide_run(db(), f.id, r));
  EXPECT_EQ(hidden("runs", r), "visible");
  EXPECT_EQ(hidden("images", shown), "visible");
  EXPECT_EQ(hidden("videos", clip), "visible");
  EXPECT_EQ(hidden("images", alone), "2000-01-01T00:00:00.000000000Z");
  // Showing a visible batch succeeds as well, so the call can be repeated.
  ASSERT_TRUE(images::unhide_run(db(), f.id, r));

  auto other = film("Other");
  EXPECT_EQ(refusal(images::hide_run(db(), other.id, r).error()), "That batch isn't in this project");
  EXPECT_EQ(refusal(images::unhide_run(db(), other.id, r).error()), "That batch isn't in this project");
}

TEST_F(Images, ASavedFrameStaysHiddenWhileAnotherRunHoldsItsFrame) {
  auto f = film();
  auto clip = video(f.id, run(f.id, f.s01), f.s01);
  auto old_frame = run(f.id, f.s01);
  auto old_pic = image(f.id, old_frame, f.s01);
  // Turns a plain run into a saved frame 12 of the clip by writing the two columns directly.
  sql(fmt::format("UPDATE runs SET frame_of_video_id = '{}', frame_index = 12 WHERE id = '{}'", clip, old_frame));
  // The old run is hidden before the new one takes the frame, so the two are never visible for the
  // same frame.
  ASSERT_TRUE(images::hide_run(db(), f.id, old_frame));
  auto new_frame = run(f.id, f.s01);
  sql(fmt::format("UPDATE runs SET frame_of_video_id = '{}', frame_index = 12 WHERE id = '{}'", clip, new_frame));
  // The call succeeds without showing the run, because the new run holds frame 12. The picture
  // stays hidden along with it.
  ASSERT_TRUE(images::unhide_run(db(), f.id, old_frame));
  EXPECT_NE(hidden("runs", old_frame), "visible");
  EXPECT_NE(hidden("images", old_pic), "visible");
}

TEST_F(Images, LikedRunsCarryOnlyTheirLikedVisiblePicturesNewestFirst) {
  // Of the seven runs three should be listed. The others lack a visible run, a visible liked
  // picture, readable settings or a like, and have the later stamps, so one let through by mistake
  // would come first.
  auto f = film();
  auto older = run(f.id, f.s01, "done", at(1));
  auto newer = run(f.id, f.s01, "done", at(2));
  auto tied = run(f.id, f.s01, "done", at(2));  // same stamp, larger id
  auto hidden_run = run(f.id, f.s01, "done", at(3));
  auto hidden_likes = run(f.id, f.s01, "done", at(4));
  auto broken = run(f.id, f.s01, "done", at(5));
  auto none = run(f.id, f.s01, "done", at(6));
  std::map<std::string, Ids> pics;
  for (const auto& r : {older, newer, tied, hidden_run, hidden_likes, broken, none}) {
    for (int i = 0; i < 3; ++i) pics[r].push_back(image(f.id, r, f.s01));
  }
  auto like = [&](const std::string& id) { ASSERT_TRUE(canvas_write::set_liked(db(), f.id, id, true)); };
  // Liked in the order 2, 0, 1, to show that the pictures of a run are listed in their own order
  // and not by when they were liked.
  like(pics[older][2]);
  like(pics[older][0]);
  like(pics[older][1]);
  // Liked and then hidden, so the older run must be listed without this picture.
  hide("images", pics[older][1]);
  like(pics[newer][1]);
  like(pics[tied][0]);
  like(pics[hidden_run][0]);
  hide("runs", hidden_run);
  like(pics[hidden_likes][0]);
  hide("images", pics[hidden_likes][0]);
  like(pics[broken][0]);
  // The doubled brace is how fmt writes a single one, so the stored settings are one opening
  // brace, which is no valid JSON.
  sql(fmt::format("UPDATE runs SET settings_json = '{{' WHERE id = '{}'", broken));

  // Starts before the call, so that the warning it logs is caught.
  quorvella_test::LogCapture log;
  auto list = images::liked_runs(db(), f.id).value();
  std::vector<std::string> got;
  for (const auto& r : list) {
    std::string line = r.id + ":";
    for (const auto& i : r.images) line += i.id + " ";
    got.push_back(line);
  }
  // tied and newer share a stamp, and the larger id goes first. The older run shows pictures 0 and
  // 2.
  EXPECT_EQ(got, (Ids{tied + ":" + pics[tied][0] + " ", newer + ":" + pics[newer][1] + " ",
                      older + ":" + pics[older][0] + " " + pics[older][2] + " "}));
  // The unreadable run is skipped with one warning and doesn't fail the list. The hidden runs and
  // those without visible likes are left out silently.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(fmt::format("warning: skipping run {}: its row can't be read (", broken)))
      << log.lines()[0];
}

// The ids are collected on the writer: a like written by the thread holding it shows.
TEST_F(Images, LikedRunsWaitForTheWriter) {
  auto f = film();
  auto r = run(f.id, f.s01);
  auto pic = image(f.id, r, f.s01);
  // Declared outside the block because the future of std::async waits for its task when destroyed.
  // Inside, it would go before held does, and an early exit would wait for a task that itself
  // waits for the connection.
  std::future<decltype(images::liked_runs(db(), f.id))> listed;
  {
    // Holds the writer's connection until the block ends, which is what lets the listing go on.
    auto held = db().conn();
    listed = std::async(std::launch::async, [&] { return images::liked_runs(db(), f.id); });
    // Still waiting after 200 ms, the listing hasn't got past the held connection.
    EXPECT_EQ(listed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Written after the listing was started. It can appear in the result only if the ids are
    // collected once the connection is free.
    EXPECT_TRUE(held->execute("UPDATE images SET liked = 1, liked_at = ?2 WHERE id = ?1", pic, at(2)));
  }
  auto list = listed.get();
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0].id, r);
}

TEST_F(Images, TheStoredLockIsALiveFolderOfTheFilm) {
  auto f = film();
  auto other = film("Other");
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto gone = folder(f.id, "asset", "Gone", f.characters);
  auto pic = image(f.id, run(f.id, mira), mira);
  // Both folders get the same lock, so the deletion alone makes the difference between them.
  sql(fmt::format("UPDATE scenes SET locked_image_id = '{}' WHERE id IN ('{}', '{}')", pic, mira, gone));
  // The value needn't be a real time: a deleted_at that isn't NULL is enough here.
  sql(fmt::format("UPDATE scenes SET deleted_at = 'x' WHERE id = '{}'", gone));
  // stored_lock takes a transaction, so the look-ups run inside one, and the first error ends it
  // and becomes the result.
  auto r = db().atomic([&](db::Tx& tx) -> quorvella_core::Result<Ids> {
    Ids out;
    // The four cases are a live folder with a lock, a deleted one, a folder asked for through
    // another film, and one without a lock. The first alone gives the picture; the rest give no
    // lock rather than an error.
    for (const auto& [project, folder] : {std::pair{f.id, mira}, {f.id, gone}, {other.id, mira}, {f.id, f.s01}}) {
      BOOST_OUTCOME_TRY(auto lock, images::stored_lock(tx, project, folder));
      out.push_back(lock.value_or("-"));
    }
    return out;
  });
  EXPECT_EQ(r.value(), (Ids{pic, "-", "-", "-"}));
}

}  // namespace
