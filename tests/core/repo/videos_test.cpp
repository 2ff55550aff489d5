// Video records: numbering, reading with marks and notes, a folder's video runs, counts, likes,
// frame counts and the run look-ups the runner and the assistant share.
#include "core/repo/videos.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace db = quorvella_core::db;
namespace json = quorvella_base::json;
namespace sync = quorvella_core::sync;
namespace videos = quorvella_core::repo::videos;
using quorvella_core::Error;
using quorvella_core::Result;
using quorvella_test::at;
using quorvella_test::refusal;
using Ids = std::vector<std::string>;

// Rows come from two sides here: made_by prepares input for insert_video, the call under test,
// while video_run edits stored runs by SQL. A test can thus set up states, such as a chosen
// creation time, without going through the code it checks.
class Videos : public quorvella_test::Records {
 protected:
  // Probe, hash and size are the same for every call, so two inserts differ only in run, project
  // and folder. Equal content must therefore not merge the videos of two runs.
  videos::NewVideo made_by(const std::string& run, const std::string& project,
                           const std::optional<std::string>& scene) const {
    videos::NewVideo v;
    v.run_id = run;
    v.project_id = project;
    v.scene_id = scene;
    v.probe = {"avc1", 5000, 24, 1, 1280, 720, true};
    v.hash = std::string(64, 'd');
    v.bytes = 1000;
    v.playable = true;
    return v;
  }
  std::string seq(const std::string& video) const {
    return q(fmt::format("SELECT seq FROM videos WHERE id = '{}'", video));
  }
  std::string video_run(const std::string& project, const std::optional<std::string>& scene,
                        const std::string& created_at = at(1), const std::string& status = "done") {
    auto r = run(project, scene, status, created_at);
    // The shared run helper leaves media at "image", so the run is turned into a video run
    // afterwards. Without this update it would count as a picture run, which a folder's video list
    // leaves out.
    sql(fmt::format("UPDATE runs SET media = 'video' WHERE id = '{}'", r));
    return r;
  }
  // The folder's list as "run:video" (video "-" when none).
  Ids listed(const std::string& project, const std::string& folder, bool liked_only = false) const {
    Ids out;
    auto list = videos::scene_videos(db(), project, folder, liked_only).value();
    // A run without a video to show still gives an entry, so one comparison checks the order, the
    // runs left out and the missing videos together.
    for (const auto& vr : list) out.push_back(vr.run.id + ":" + (vr.video ? vr.video->id : "-"));
    return out;
  }
};

TEST_F(Videos, NumbersAreNeverGivenTwiceWithinAFolder) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  auto one = videos::insert_video(db(), made_by(run(f.id, f.s01), f.id, f.s01)).value();
  auto r2 = run(f.id, f.s01);
  auto two = videos::insert_video(db(), made_by(r2, f.id, f.s01)).value();
  EXPECT_EQ(seq(one), "1");
  EXPECT_EQ(seq(two), "2");
  // The newest number is hidden on purpose. If the next number came from visible rows only, the
  // third video would get 2 again; it must get 3.
  hide("videos", two);
  auto three = videos::insert_video(db(), made_by(run(f.id, f.s01), f.id, f.s01)).value();
  EXPECT_EQ(seq(three), "3");
  // Other folders, and videos without one, count on their own.
  EXPECT_EQ(seq(videos::insert_video(db(), made_by(run(f.id, s2), f.id, s2)).value()), "1");
  // Videos without a folder share one count within the project, 1 and then 2. In SQL a plain "=
  // NULL" matches no row, so a numbering query that compared that way would answer 1 both times.
  EXPECT_EQ(seq(videos::insert_video(db(), made_by(run(f.id, std::nullopt), f.id, std::nullopt)).value()), "1");
  EXPECT_EQ(seq(videos::insert_video(db(), made_by(run(f.id, std::nullopt), f.id, std::nullopt)).value()), "2");

  // Collecting a run again answers its video and changes nothing.
  EXPECT_EQ(videos::insert_video(db(), made_by(r2, f.id, f.s01)).value(), two);
  // Four rows have a folder: three in S01 and one in S02. A second row for r2 would have made this
  // 5:4. The video of r2 is hidden by now, yet it's still the one that answers for its run.
  EXPECT_EQ(q("SELECT COUNT(*) || ':' || MAX(seq) FROM videos WHERE scene_id IS NOT NULL"), "4:3");

  // This look-up also finds a hidden video, since two was hidden above. The path is made of the
  // project's folder and the content hash, not of the video's id.
  auto stored = videos::video_for_run(db(), r2).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, two);
  EXPECT_EQ(stored->path, fmt::format("{}/videos/{}.mp4", (dir / f.id).string(), std::string(64, 'd')));
  EXPECT_EQ(stored->codec, "avc1");
  EXPECT_TRUE(stored->has_audio);
  // A run that has no video yet is an empty answer, not an error.
  EXPECT_EQ(videos::video_for_run(db(), run(f.id, f.s01)).value(), std::nullopt);
}

// Sixteen threads insert for eight runs, so threads i and i + 8 compete for the same run, while
// all of them compete for the next number in one folder.
TEST_F(Videos, InsertsAtTheSameTimeGetTheirOwnNumbersAndOneRowPerRun) {
  auto f = film();
  Ids runs;
  for (int i = 0; i < 8; ++i) runs.push_back(run(f.id, f.s01));
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never moves its storage under them. Growing it from the threads would need a lock.
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the rest is captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, i] {
      sync::as_origin(sync::you,
                      [&] { got[i] = videos::insert_video(db(), made_by(runs[i % 8], f.id, f.s01)).value(); });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], got[i + 8]);
  // Eight rows, eight different numbers, lowest 1 and highest 8: there is neither a repeat nor a
  // gap, so the eight calls that found their run already stored used up no number.
  EXPECT_EQ(q("SELECT COUNT(*) || ':' || COUNT(DISTINCT seq) || ':' || MIN(seq) || ':' || MAX(seq) FROM videos"),
            "8:8:1:8");
}

TEST_F(Videos, FrameCountsRoundUpAndSurviveOddRates) {
  auto f = film();
  auto v = video(f.id, run(f.id, f.s01), f.s01);
  struct Case {
    std::int64_t ms, num, den, frames;
  };
  // The count is duration × num / (den × 1000), rounded up and at least 1. 5001 ms at 24/1 is
  // 120.024, so 121; 10000 ms at 30000/1001 is about 299.7, so 300. A zero den counts as 1: 4000
  // ms at 25/0 gives 100. In the last case the product doesn't fit in 64 bits, though the result
  // does.
  for (const Case& k :
       {Case{5000, 24, 1, 120}, Case{5001, 24, 1, 121}, Case{10000, 30000, 1001, 300}, Case{4000, 25, 0, 100},
        // Whole numbers of frames stay whole (a product in doubles lands just above them).
        Case{2200, 25, 1, 55}, Case{280, 25, 1, 7}, Case{133133, 30000, 1001, 3990}, Case{133134, 30000, 1001, 3991},
        Case{0, 24, 1, 1}, Case{1000, 0, 1, 1}, Case{-5, 24, 1, 1},
        Case{std::numeric_limits<std::int64_t>::max(), 1000, 1, std::numeric_limits<std::int64_t>::max()}}) {
    sql(fmt::format("UPDATE videos SET duration_ms = {}, fps_num = {}, fps_den = {} WHERE id = '{}'", k.ms, k.num,
                    k.den, v));
    EXPECT_EQ(videos::video_frames(*db().conn(), v).value(), k.frames) << k.ms << " ms at " << k.num << "/" << k.den;
  }
  EXPECT_EQ(videos::video_frames(*db().conn(), "vid_none").error().to_string(), "not found: video vid_none");
}

TEST_F(Videos, AVideoIsReadWithItsLiveMarksAndTopLevelNotes) {
  auto f = film();
  auto r = run(f.id, f.s01);
  auto v = video(f.id, r, f.s01);
  // The mark stored first starts at frame 40 and the second at frame 5, so the expected order,
  // early before late, can only come from the start frame and not from the order of storing.
  auto late = video_mark(v, 40, 50, at(1));
  auto early = video_mark(v, 5, 9, at(2));
  auto gone = video_mark(v, 60, 70);
  sql(fmt::format("UPDATE video_marks SET deleted_at = 'x' WHERE id = '{}'", gone));
  auto top = video_note(v, early, 5);
  video_note(v, early, 5, top);
  video_note(v, early, 5, top);
  video_note(v, std::nullopt, 3);
  auto deleted = video_note(v, std::nullopt, 4);
  sql(fmt::format("UPDATE video_notes SET deleted_at = 'x' WHERE id = '{}'", deleted));

  auto got = videos::get_video(db(), f.id, v).value();
  ASSERT_EQ(got.marks.size(), 2u);
  EXPECT_EQ(got.marks[0].id, early);
  EXPECT_EQ(got.marks[1].id, late);
  // Five notes are stored, and two count: the one on the mark and the one without a mark. The two
  // replies and the deleted note are left out.
  EXPECT_EQ(got.note_count, 2);

  EXPECT_EQ(videos::get_video(db(), film("Other").id, v).error().to_string(), "not found: video " + v);
  // Only the run is hidden, and its video can't be read any more, although the video's own row is
  // unchanged.
  hide("runs", r);
  EXPECT_EQ(videos::get_video(db(), f.id, v).error().to_string(), "not found: video " + v);
}

// The look-ups read on the writer: on the handle they wait while another thread holds it, and
// given a unit they see its unfinished changes.
TEST_F(Videos, LookUpsReadOnTheWriter) {
  auto f = film();
  auto r = video_run(f.id, f.s01, at(1));
  auto v = video(f.id, r, f.s01);
  std::future<std::string> seen;
  {
    // The connection is held for this block only. It must be given back before seen.get(), or the
    // other thread would wait for the connection and this one for the other thread, for ever.
    auto held = db().conn();
    // The launch policy matters: a deferred task would start only at get(), and wait_for would
    // report "deferred" instead of a timeout. Each look-up adds its own word, so a failing one can
    // be told from the final text.
    seen = std::async(std::launch::async, [&] {
      std::string out;
      auto got = videos::get_video(db(), f.id, v);
      out += got ? "video " : got.error().to_string() + " ";
      auto for_run = videos::video_for_run(db(), r);
      out += for_run && for_run.value() ? "run " : "no-run ";
      auto counts = videos::video_counts(db(), f.id);
      out += counts ? std::to_string(counts.value()[f.s01]) + " " : "no-counts ";
      auto media = videos::get_run_media(db(), r);
      out += media ? media.value() + " " : "no-media ";
      auto batch = videos::batch_of(db(), r);
      out += batch ? batch.value().value_or("-") + " " : "no-batch ";
      auto prompts = videos::scene_prompts(db(), f.id, f.s01);
      out += prompts ? std::to_string(prompts.value().size()) : "no-prompts";
      return out;
    });
    EXPECT_EQ(seen.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Written while the other thread is waiting. The "b1" in its answer shows that the batch was
    // read after this change, not before it.
    EXPECT_TRUE(held->execute("UPDATE runs SET batch_id = 'b1' WHERE id = ?1", r));
  }
  EXPECT_EQ(seen.get(), "video run 1 video b1 1");

  // Inside the unit the video is hidden and then looked up through the same tx. The empty count
  // map gives "0", and the refused read is turned into text, so the unit itself still succeeds and
  // returns both findings.
  auto in_unit = db().atomic([&](db::Tx& tx) -> Result<std::string> {
    BOOST_OUTCOME_TRY(tx.connection().execute("UPDATE videos SET hidden_at = 'x' WHERE id = ?1", v));
    BOOST_OUTCOME_TRY(auto counts, videos::video_counts(tx, f.id));
    auto got = videos::get_video(tx, f.id, v);
    return std::to_string(counts.size()) + (got ? " video" : " " + got.error().to_string());
  });
  ASSERT_TRUE(in_unit) << in_unit.error().to_string();
  EXPECT_EQ(in_unit.value(), "0 not found: video " + v);
}

TEST_F(Videos, AFolderListsItsVideoRunsPressByPress) {
  auto f = film();
  auto asset = folder(f.id, "asset", "Mira", f.characters);
  auto variant = folder(f.id, "variant", "Old", asset);
  auto deleted = folder(f.id, "variant", "Gone", asset);
  sql(fmt::format("UPDATE scenes SET deleted_at = 'x' WHERE id = '{}'", deleted));

  // Two presses of two runs each; the second press is newer.
  auto p1a = video_run(f.id, asset, at(1));
  auto p1b = video_run(f.id, variant, at(2));
  auto p2a = video_run(f.id, asset, at(3));
  auto p2b = video_run(f.id, asset, at(4));
  sql(fmt::format("UPDATE runs SET batch_id = 'b1' WHERE id IN ('{}', '{}')", p1a, p1b));
  sql(fmt::format("UPDATE runs SET batch_id = 'b2' WHERE id IN ('{}', '{}')", p2a, p2b));
  auto v1a = video(f.id, p1a, asset);
  auto v1b = video(f.id, p1b, variant);
  auto v2b = video(f.id, p2b, asset);
  // Hiding the video doesn't take its run off the list: p2b is still expected below, with "-" in
  // place of a video.
  hide("videos", v2b);
  // Not listed: a run of a deleted variant, a picture run, a hidden run.
  video(f.id, video_run(f.id, deleted, at(5)), deleted);
  run(f.id, asset, "done", at(6));
  hide("runs", video_run(f.id, asset, at(7)));
  // A failed run and its visible retry: the retry stands in its place.
  auto failed = video_run(f.id, asset, at(8), "failed");
  auto retry = video_run(f.id, asset, at(9));
  sql(fmt::format("UPDATE runs SET retry_of = '{}' WHERE id = '{}'", failed, retry));

  // Newest first. The asset's list takes in the run of its live variant, p1b. The failed run is
  // missing because a visible run names it in retry_of.
  EXPECT_EQ(listed(f.id, asset), (Ids{retry + ":-", p2b + ":-", p2a + ":-", p1b + ":" + v1b, p1a + ":" + v1a}));
  // With the retry hidden, the failed run takes its place again, and at(8) makes it the newest one
  // left.
  hide("runs", retry);
  EXPECT_EQ(listed(f.id, asset).front(), failed + ":-");

  ASSERT_TRUE(videos::set_video_liked(db(), f.id, v1b, true));
  EXPECT_EQ(listed(f.id, asset, true), Ids{p1b + ":" + v1b});
  // The gathering goes downwards only: the variant lists its own run and none of the asset's.
  EXPECT_EQ(listed(f.id, variant), Ids{p1b + ":" + v1b});

  auto first = videos::scene_videos(db(), f.id, variant, false).value().at(0);
  auto text = json::write(videos::to_json(first));
  EXPECT_TRUE(text.starts_with(R"({"run":{"id":")")) << text;
  EXPECT_NE(text.find(R"(,"video":{"id":")"), std::string::npos) << text;
  // A run without a video writes an explicit null, so the "video" key is there in both cases.
  EXPECT_TRUE(json::write(videos::to_json({first.run, std::nullopt})).ends_with(R"(,"video":null})"));
}

TEST_F(Videos, CountsAreOfVisibleVideosInTheirOwnFolder) {
  auto f = film();
  auto asset = folder(f.id, "asset", "Mira", f.characters);
  auto variant = folder(f.id, "variant", "Old", asset);
  EXPECT_TRUE(videos::video_counts(db(), f.id).value().empty());
  hide("videos", video(f.id, run(f.id, f.s01), f.s01));
  video(f.id, run(f.id, std::nullopt), std::nullopt);
  // Neither a hidden video nor one without a folder leaves a trace. A folder with nothing to count
  // is absent from the map rather than present with 0.
  EXPECT_TRUE(videos::video_counts(db(), f.id).value().empty());

  video(f.id, run(f.id, asset), asset);
  video(f.id, run(f.id, variant), variant);
  video(f.id, run(f.id, variant), variant);
  auto hidden_run = run(f.id, variant);
  video(f.id, hidden_run, variant);
  hide("runs", hidden_run);
  // The variant's two videos aren't added to the asset's 1, unlike the folder's list, which
  // includes variants. The third video of the variant drops out because its run is hidden.
  EXPECT_EQ(videos::video_counts(db(), f.id).value(), (std::map<std::string, std::int64_t>{{asset, 1}, {variant, 2}}));
}

TEST_F(Videos, LikingKeepsItsFirstTimeAndUnlikingDropsTheMarks) {
  auto f = film();
  auto v = video(f.id, run(f.id, f.s01), f.s01);
  auto a = video_mark(v, 10, 20);
  auto b = video_mark(v, 30, 40);
  auto on_b = video_note(v, b, 35);
  auto reply = video_note(v, b, 35, on_b);

  auto liked = videos::set_video_liked(db(), f.id, v, true).value();
  ASSERT_TRUE(liked.liked_at);
  // Liking again must not move the time, so the second answer is compared with the first.
  EXPECT_EQ(videos::set_video_liked(db(), f.id, v, true).value().liked_at, liked.liked_at);

  auto unliked = videos::set_video_liked(db(), f.id, v, false).value();
  EXPECT_FALSE(unliked.liked);
  EXPECT_EQ(unliked.liked_at, std::nullopt);
  EXPECT_TRUE(unliked.marks.empty());
  EXPECT_EQ(
      q(fmt::format("SELECT COUNT(*) FROM video_marks WHERE deleted_at IS NOT NULL AND id IN ('{}', '{}')", a, b)),
      "2");
  // Both notes lose their mark and move from frame 35 to 30, the first frame of mark b. They stay
  // in the table, while the marks are only stamped as deleted.
  EXPECT_EQ(q(fmt::format("SELECT id || ':' || IFNULL(mark_id, '-') || ':' || frame FROM video_notes ORDER BY id")),
            fmt::format("{}:-:30,{}:-:30", on_b, reply));
  EXPECT_GT(*videos::set_video_liked(db(), f.id, v, true).value().liked_at, *liked.liked_at);

  hide("videos", v);
  EXPECT_EQ(refusal(videos::set_video_liked(db(), f.id, v, false).error()), "That video was deleted");
  EXPECT_EQ(refusal(videos::set_video_liked(db(), film("Other").id, v, true).error()), "That video was deleted");
}

TEST_F(Videos, RunLookUps) {
  auto f = film();
  auto a = video_run(f.id, f.s01, at(2));
  auto b = video_run(f.id, f.s01, at(1));
  auto c = video_run(f.id, f.s01, at(3));
  auto retry = video_run(f.id, f.s01, at(4));
  auto alone = run(f.id, f.s01);
  sql(fmt::format("UPDATE runs SET batch_id = 'b1' WHERE id IN ('{}', '{}', '{}', '{}')", a, b, c, retry));
  sql(fmt::format("UPDATE runs SET retry_of = '{}' WHERE id = '{}'", a, retry));
  hide("runs", c);

  EXPECT_EQ(videos::get_run_media(db(), a).value(), "video");
  EXPECT_EQ(videos::get_run_media(db(), alone).value(), "image");
  // An unknown run is an error here, but batch_of answers it with an empty value, the same as for
  // a known run without a batch.
  EXPECT_TRUE(videos::get_run_media(db(), "run_none").error().is(Error::Kind::Db));
  EXPECT_EQ(videos::batch_of(db(), retry).value(), "b1");
  EXPECT_EQ(videos::batch_of(db(), alone).value(), std::nullopt);
  EXPECT_EQ(videos::batch_of(db(), "run_none").value(), std::nullopt);
  // Order is by creation time, at(1), at(2), at(3), not by the order of storing. The hidden run c
  // is still part of the batch; the retry isn't, although it carries the same batch_id.
  EXPECT_EQ(videos::batch_runs(db(), "b1").value(), (Ids{b, a, c}));
}

TEST_F(Videos, EarlierSettingsOfAFolderSkipAddedHiddenAndUnreadableRuns) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  // Changes the prompt alone and keeps the other settings, so the row still reads as settings. The
  // text goes straight into the SQL, so it must not contain a single quote.
  auto set = [&](const std::string& r, const std::string& prompt) {
    sql(fmt::format("UPDATE runs SET settings_json = json_set(settings_json, '$.prompt', '{}') WHERE id = '{}'", prompt,
                    r));
  };
  set(run(f.id, f.characters, "done", at(1)), "kind");
  set(run(f.id, mira, "done", at(2)), "asset");
  auto added = run(f.id, mira, "done", at(3));
  sql(fmt::format("UPDATE runs SET source = 'added' WHERE id = '{}'", added));
  hide("runs", run(f.id, mira, "done", at(4)));
  // This text isn't JSON. One such row must be skipped and not fail the whole list.
  sql(fmt::format("UPDATE runs SET settings_json = 'nope' WHERE id = '{}'", run(f.id, mira, "done", at(5))));
  run(f.id, f.s01, "done", at(6));

  Ids prompts;
  auto list = videos::scene_prompts(db(), f.id, f.characters).value();
  for (const auto& s : list) prompts.push_back(s.prompt);
  // Newest first, and taken from the characters folder as well as from the asset inside it. The
  // run in S01 is newer than both but lies outside that folder.
  EXPECT_EQ(prompts, (Ids{"asset", "kind"}));
}

TEST_F(Videos, LikedPicturesOfFoldersAreVisibleOnesMostRecentFirst) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  auto r = run(f.id, f.s01);
  auto a = image(f.id, r, f.s01);
  auto b = image(f.id, r, s2);
  auto c = image(f.id, r, s2);
  auto hidden_run = run(f.id, f.s01);
  auto d = image(f.id, hidden_run, f.s01);
  auto elsewhere = image(f.id, r, f.looks);
  // Every picture is liked, including the one of the hidden run and the one in another folder.
  // Those two get time 2, so if one slipped through it would show up between c and a.
  sql(fmt::format("UPDATE images SET liked = 1, liked_at = CASE id WHEN '{}' THEN '1' WHEN '{}' THEN '3' ELSE '2' END",
                  a, c));
  hide("runs", hidden_run);
  (void)d;
  (void)elsewhere;
  EXPECT_EQ(videos::liked_in_folders(db(), f.id, Ids{f.s01, s2}, 6).value(), (Ids{c, b, a}));
  EXPECT_EQ(videos::liked_in_folders(db(), f.id, Ids{f.s01, s2}, 2).value(), (Ids{c, b}));
  // An empty list of folders means no pictures, not pictures from anywhere.
  EXPECT_TRUE(videos::liked_in_folders(db(), f.id, Ids{}, 6).value().empty());
}

}  // namespace
