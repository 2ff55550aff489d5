// Saved video frames: one visible frame run per video and frame, filed where a generation from
// the video's folder would go.
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/videos.hpp"
#include "gen/models/settings_json.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace sync = quorvella_core::sync;
namespace videos = quorvella_core::repo::videos;
using quorvella_core::models::Video;

// Holds a film with one video, clip, in folder s01. The run behind clip has a prompt of its own,
// so a test can tell that a saved frame took its prompt from there.
class SavedFrames : public quorvella_test::Records {
 protected:
  // The order matters: the run needs the film's ids, and the video needs the run's.
  SavedFrames() {
    f = film();
    clip_run = run(f.id, f.s01);
    sql(fmt::format("UPDATE runs SET prompt = 'a fox at dusk' WHERE id = '{}'", clip_run));
    clip = video_in(f.s01, clip_run);
  }
  // Inserts the row and reads it back, because insert_frame_run takes a whole Video and not an id.
  // A null scene files the video in no folder.
  Video video_in(const std::optional<std::string>& scene, const std::string& r) {
    auto id = video(f.id, r, scene);
    return videos::get_video(db(), f.id, id).value();
  }
  // The time is derived from the frame number: frame 12 gives 12 * 40 + 20 = 500 ms. The video's
  // run is read again on each call, so later changes to it count.
  videos::FrameRun save(const Video& v, std::int64_t frame) const {
    return videos::insert_frame_run(db(), f.id, v, run_record(v.run_id), frame, frame * 40 + 20, picture).value();
  }
  // The argument is pasted in after FROM, so it may carry a condition, as "runs WHERE frame_index
  // = 7" does below.
  std::string count(const std::string& table) const { return q("SELECT COUNT(*) FROM " + table); }

  quorvella_test::Film f;
  std::string clip_run;
  Video clip;
  // Every save uses this same picture, so two frames are told apart by video and frame number and
  // not by their content.
  const videos::FramePicture picture{"png", std::string(64, 'e'), 1280, 720};
};

TEST_F(SavedFrames, AFrameIsSavedOnceAsAFinishedRunOfOnePicture) {
  EXPECT_EQ(videos::frame_run(db(), clip.id, 12).value(), std::nullopt);
  auto saved = save(clip, 12);
  EXPECT_EQ(videos::frame_run(db(), clip.id, 12).value(), saved.run_id);
  // Saving the same frame again must answer with the ids of the first save and add no rows.
  auto again = save(clip, 12);
  EXPECT_EQ(again.run_id, saved.run_id);
  EXPECT_EQ(again.image_id, saved.image_id);
  // One run belongs to clip and was made in the constructor, the other is the saved frame's.
  EXPECT_EQ(count("runs"), "2");
  EXPECT_EQ(count("images"), "1");

  // In SQLite, || gives NULL as soon as one operand is NULL, so a match also shows that none of
  // these columns was left empty. The 12 and 500 are the frame and its time from save.
  EXPECT_EQ(
      q(fmt::format("SELECT project_id || '|' || model_id || '|' || prompt || '|' || status || '|' || origin || "
                    "'|' || source || '|' || media || '|' || scene_id || '|' || frame_of_video_id || '|' || "
                    "frame_index || '|' || frame_ms || '|' || (created_at = updated_at) FROM runs WHERE id = '{}'",
                    saved.run_id)),
      fmt::format("{}|added|a fox at dusk|done|user|added|image|{}|{}|12|500|1", f.id, f.s01, clip.id));
  // hidden_at is expected to be NULL and needs the IFNULL, or it would turn the whole joined text
  // into NULL.
  EXPECT_EQ(q(fmt::format("SELECT run_id || '|' || idx || '|' || ext || '|' || w || '|' || h || '|' || hash || '|' || "
                          "scene_id || '|' || liked || '|' || IFNULL(hidden_at, '-') || '|' || (created_at = "
                          "(SELECT created_at FROM runs WHERE id = run_id)) FROM images WHERE id = '{}'",
                          saved.image_id)),
            fmt::format("{}|0|png|1280|720|{}|{}|0|-|1", saved.run_id, picture.hash, f.s01));
  auto settings = quorvella_gen::models::read_settings(
                      q(fmt::format("SELECT settings_json FROM runs WHERE id = '{}'", saved.run_id)))
                      .value();
  // Fields not set here keep their defaults, and the comparison covers the whole struct, so a
  // setting that leaked over from the video's run would fail it.
  quorvella_gen::models::GenSettings expected;
  expected.prompt = "a fox at dusk";
  expected.model_id = "added";
  expected.aspect = "auto";
  expected.count = 1;
  EXPECT_EQ(settings, expected);

  // Other frames, and the same frame of another video, are frames of their own.
  auto other = video_in(f.s01, run(f.id, f.s01));
  EXPECT_NE(save(clip, 13).run_id, saved.run_id);
  EXPECT_NE(save(other, 12).run_id, saved.run_id);
  // Three pictures for frame 12 and 13 of clip and frame 12 of the other video, though their
  // hashes are equal.
  EXPECT_EQ(count("images"), "3");
}

TEST_F(SavedFrames, HidingThePictureOrTheRunOfASavedFrame) {
  auto saved = save(clip, 12);
  // The picture hidden on its own comes back when the frame is asked for.
  hide("images", saved.image_id);
  // The lookup also writes: it finds the visible run and makes its hidden picture visible again,
  // which the next check reads from the table.
  EXPECT_EQ(videos::frame_run(db(), clip.id, 12).value(), saved.run_id);
  EXPECT_EQ(hidden("images", saved.image_id), "visible");

  // The run hidden frees the frame: the next save makes a second run.
  hide("runs", saved.run_id);
  // A hidden run isn't brought back by the lookup, unlike a hidden picture.
  EXPECT_EQ(videos::frame_run(db(), clip.id, 12).value(), std::nullopt);
  auto anew = save(clip, 12);
  EXPECT_NE(anew.run_id, saved.run_id);

  // A visible frame run without pictures is hidden when its frame is asked for.
  sql(fmt::format("DELETE FROM images WHERE run_id = '{}'", anew.run_id));
  // With its picture row gone the run has nothing to show, so the lookup answers nothing and hides
  // the run. That frees the frame for the third save.
  EXPECT_EQ(videos::frame_run(db(), clip.id, 12).value(), std::nullopt);
  EXPECT_NE(hidden("runs", anew.run_id), "visible");
  auto third = save(clip, 12);
  EXPECT_NE(third.run_id, anew.run_id);
}

TEST_F(SavedFrames, AFrameGoesWhereAGenerationFromTheVideosFolderWould) {
  // An asset holds its pictures in variants. Of the two made here, with 0 and 1 as their last
  // argument, the frame must land in the one with 0.
  auto asset = folder(f.id, "asset", "Mira", f.characters);
  auto variant = folder(f.id, "variant", "Old", asset, 0);
  folder(f.id, "variant", "Late", asset, 1);
  auto gone = folder(f.id, "scene", "S09");
  struct Case {
    std::optional<std::string> video_folder;
    std::optional<std::string> lands;
  };
  // The video is made while its folder is live, and the folder is deleted afterwards, so the save
  // meets a video whose folder has gone.
  auto in_gone = video_in(gone, run(f.id, gone));
  mark_deleted(gone);
  // Each pair is a video and the folder its frame should land in: an asset leads to its variant, a
  // live scene to itself, and a deleted folder or none at all to no folder.
  const std::vector<std::pair<Video, std::optional<std::string>>> cases = {
      {video_in(asset, run(f.id, asset)), variant},
      {clip, f.s01},
      {in_gone, std::nullopt},
      {video_in(std::nullopt, run(f.id, std::nullopt)), std::nullopt},
  };
  for (const auto& [v, lands] : cases) {
    auto saved = save(v, 3);
    // The run and its picture must agree on the folder, so both are read in one row. Without a
    // folder the row reads "-:-".
    EXPECT_EQ(
        q(fmt::format("SELECT IFNULL(r.scene_id, '-') || ':' || IFNULL(i.scene_id, '-') FROM runs r JOIN images i "
                      "ON i.run_id = r.id WHERE r.id = '{}'",
                      saved.run_id)),
        lands.value_or("-") + ":" + lands.value_or("-"))
        << v.id;
  }
}

TEST_F(SavedFrames, TwoSavesOfOneFrameAtOnceLeaveOneRun) {
  // Sized before the threads start: each thread keeps a reference to its own element, which
  // growing the vector could leave dangling.
  std::vector<videos::FrameRun> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&] { sync::as_origin(sync::you, [&] { out = save(clip, 7); }); });
  }
  // The results may be read only after every thread has ended.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g.run_id, got[0].run_id);
  // Equal run ids alone wouldn't show who made the run; existed must be false for exactly one of
  // the four.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const videos::FrameRun& g) { return !g.existed; }), 1)
      << "one save made the run, the others found it";
  EXPECT_EQ(count("runs WHERE frame_index = 7"), "1");
  EXPECT_EQ(count("images"), "1");
}

}  // namespace
