// Marks on a 100-frame video: clamping, joining marks that touch, moving their notes, trimming,
// removing and marking the whole video.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/tx.hpp"
#include "core/repo/videos.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace videos = quorvella_core::repo::videos;
using quorvella_test::at;
using quorvella_test::refusal;
using Ids = std::vector<std::string>;

// Frames run from 0 to 99 and a mark includes both its ends. Tests that need fixed ids, times or
// authors insert rows directly, then change them through the repo calls and check both the
// returned video and the stored rows.
class VideoMarks : public quorvella_test::VideoRecords {
 protected:
  // The live marks as "in-out" in order.
  Ids ranges() const {
    // Goes through get_video, so the ranges come in the order callers see, and marks that have
    // ended are left out.
    Ids out;
    auto marks = videos::get_video(db(), f.id, v).value().marks;
    for (const auto& m : marks) out.push_back(fmt::format("{}-{}", m.in_frame, m.out_frame));
    return out;
  }
  // A note without a mark shows as "-"; joining a NULL into the text would make the whole result
  // NULL.
  std::string note_place(const std::string& note) const {
    return q(fmt::format("SELECT IFNULL(mark_id, '-') || ':' || frame FROM video_notes WHERE id = '{}'", note));
  }
  // Gives "1" or "0". An ended mark keeps its row with deleted_at set, so it can still be looked
  // up by id.
  std::string deleted(const std::string& mark) const {
    return q(fmt::format("SELECT deleted_at IS NOT NULL FROM video_marks WHERE id = '{}'", mark));
  }
};

TEST_F(VideoMarks, RangesComeInEitherOrderAndArePulledIntoTheVideo) {
  struct Case {
    std::int64_t a, b;
    const char* range;
  };
  // The ends are put in order and each is pulled into 0 to 99. So 500 and 400 both become 99 and
  // give a mark of one frame, where a refusal might be expected.
  for (const Case& k : {Case{30, 10, "10-30"}, Case{10, 30, "10-30"}, Case{-5, 40, "0-40"}, Case{60, 250, "60-99"},
                        Case{500, 400, "99-99"}, Case{-9, -3, "0-0"}}) {
    // Ends the mark of the case before; otherwise 0-40 would join the earlier 10-30 and the cases
    // would depend on each other.
    sql("UPDATE video_marks SET deleted_at = 'x'");
    videos::mark_set(db(), f.id, v, k.a, k.b, "Ada").value();
    EXPECT_EQ(ranges(), Ids{k.range}) << k.a << ", " << k.b;
  }
}

TEST_F(VideoMarks, ATouchingMarkJoinsAndAGapOfOneFrameKeepsThemApart) {
  auto first = video_mark(v, 10, 20, at(1));
  // Gives the old mark another author, so the check below can tell whether the joined mark takes
  // its signature from the old mark or from the person placing.
  sql(fmt::format("UPDATE video_marks SET author = 'Bob', author_id = 'u_bob' WHERE id = '{}'", first));
  sql("INSERT INTO settings (key, value) VALUES ('user_id', 'u_ada')");
  // Frame 21 directly follows the old end at 20, so the two marks touch although they share no
  // frame.
  auto got = videos::mark_set(db(), f.id, v, 21, 30, "Ada").value();
  EXPECT_EQ(ranges(), Ids{"10-30"});
  // The joined range is a new mark of the person placing it; Bob's mark ends.
  ASSERT_EQ(got.marks.size(), 1u);
  EXPECT_NE(got.marks[0].id, first);
  EXPECT_TRUE(got.marks[0].id.starts_with("mark_"));
  EXPECT_EQ(deleted(first), "1");
  EXPECT_EQ(q(fmt::format("SELECT author || ':' || author_id || ':' || (created_at > '{}') FROM video_marks WHERE "
                          "deleted_at IS NULL",
                          at(1))),
            "Ada:u_ada:1");
  // Frame 31 stays unmarked between 30 and 32, which is enough to keep two marks.
  videos::mark_set(db(), f.id, v, 32, 40, "Ada").value();
  EXPECT_EQ(ranges(), (Ids{"10-30", "32-40"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM video_marks WHERE deleted_at IS NULL"), "2");
}

TEST_F(VideoMarks, ARangeOverSeveralMarksBecomesOneAndTakesTheirNotes) {
  auto low = video_mark(v, 0, 9, at(1));
  auto high = video_mark(v, 40, 60, at(2));
  auto apart = video_mark(v, 80, 90, at(3));
  auto on_low = video_note(v, low, 5);
  auto on_high = video_note(v, high, 45);
  auto reply = video_note(v, high, 45, on_high);
  // The range 5-50 overlaps 0-9 and 40-60, so the result spans all three, 0-60, and is wider than
  // what was asked for. The mark at 80-90 isn't touched.
  auto placed = videos::mark_set(db(), f.id, v, 5, 50, "Ada").value();
  EXPECT_EQ(ranges(), (Ids{"0-60", "80-90"}));
  const std::string joined = placed.marks.at(0).id;
  EXPECT_EQ(deleted(low), "1");
  EXPECT_EQ(deleted(high), "1");
  EXPECT_EQ(deleted(apart), "0");
  // Notes change to the joined mark but keep their frames, and the reply moves along with its
  // parent.
  EXPECT_EQ(note_place(on_low), joined + ":5");
  EXPECT_EQ(note_place(on_high), joined + ":45");
  EXPECT_EQ(note_place(reply), joined + ":45");

  // Marking the whole video joins every mark into one new one.
  auto got = videos::mark_whole(db(), f.id, v, "Ada").value();
  ASSERT_EQ(got.marks.size(), 1u);
  EXPECT_NE(got.marks[0].id, joined);
  EXPECT_EQ(deleted(joined), "1");
  EXPECT_EQ(deleted(apart), "1");
  EXPECT_EQ(note_place(reply), got.marks[0].id + ":45");
  EXPECT_EQ(ranges(), Ids{"0-99"});
}

TEST_F(VideoMarks, TrimmingKeepsTheTrimmedMarkEvenOverAnEarlierOne) {
  auto a = video_mark(v, 50, 60, at(1));
  auto b = video_mark(v, 20, 30, at(2));
  auto c = video_mark(v, 80, 85, at(3));
  auto on_b = video_note(v, b, 25);
  // Trimming 50-60 to 28-55 makes it overlap 20-30, and the two become 20-55. The trimmed mark
  // keeps its id, although the other one starts earlier, so a caller can go on using the id it
  // holds.
  auto got = videos::mark_trim(db(), f.id, a, 28, 55).value();
  ASSERT_EQ(got.marks.size(), 2u);
  EXPECT_EQ(got.marks[0].id, a);
  EXPECT_EQ(ranges(), (Ids{"20-55", "80-85"}));
  EXPECT_EQ(note_place(on_b), a + ":25");
  // Moved clear of its old range, it touches nothing else.
  videos::mark_trim(db(), f.id, a, 65, 70).value();
  EXPECT_EQ(ranges(), (Ids{"65-70", "80-85"}));
  EXPECT_EQ(deleted(c), "0");
  // This mark was taken in by the first trim, so its id no longer names a live mark.
  EXPECT_EQ(refusal(videos::mark_trim(db(), f.id, b, 1, 2).error()), "That mark is gone");
  // The mark itself is live here; it is refused because it is looked up within the film that is
  // passed in.
  EXPECT_EQ(refusal(videos::mark_trim(db(), film("Other").id, a, 1, 2).error()), "That mark is gone");
}

TEST_F(VideoMarks, RemovingAMarkLeavesItsNotesOnItsFirstFrameAndTheVideoLiked) {
  auto m = video_mark(v, 30, 40);
  auto note = video_note(v, m, 35);
  auto reply = video_note(v, m, 35, note);
  // Sets a known like time, so the check below would notice if removing a mark cleared or renewed
  // the like.
  sql(fmt::format("UPDATE videos SET liked = 1, liked_at = '{}' WHERE id = '{}'", at(7), v));
  auto got = videos::mark_remove(db(), f.id, m).value();
  EXPECT_TRUE(got.marks.empty());
  EXPECT_TRUE(got.liked);
  EXPECT_EQ(got.liked_at, at(7));
  // Both notes were on frame 35. They lose the mark and move to frame 30, where the removed mark
  // began.
  EXPECT_EQ(note_place(note), "-:30");
  EXPECT_EQ(note_place(reply), "-:30");
  EXPECT_EQ(refusal(videos::mark_remove(db(), f.id, m).error()), "That mark is gone");
}

TEST_F(VideoMarks, PlacingLikesTheVideoAndANewMarkIsSignedByThePersonSignedIn) {
  auto got = videos::mark_set(db(), f.id, v, 1, 2, "Ada").value();
  EXPECT_TRUE(got.liked);
  const auto first_like = got.liked_at;
  // Signed out, a mark has the name that was passed in but no author id.
  EXPECT_EQ(q("SELECT author || ':' || IFNULL(author_id, '-') FROM video_marks"), "Ada:-");
  sql("INSERT INTO settings (key, value) VALUES ('user_id', 'u_ada')");
  got = videos::mark_set(db(), f.id, v, 50, 60, "Ada").value();
  // The video is already liked, so the second mark leaves the time of the first like alone.
  EXPECT_EQ(got.liked_at, first_like);
  // Signing in later doesn't sign the earlier mark; only the new one gets the id.
  EXPECT_EQ(q("SELECT IFNULL(author_id, '-') FROM video_marks ORDER BY in_frame"), "-,u_ada");
}

TEST_F(VideoMarks, RefusalsWriteNothing) {
  auto one_frame = video(f.id, run(f.id, f.s01), f.s01);
  // At 25 frames a second a frame lasts 40 ms, so 10 ms is less than one frame. The video still
  // counts as having one, and its whole range is 0-0.
  sql(fmt::format("UPDATE videos SET duration_ms = 10, fps_num = 25, fps_den = 1 WHERE id = '{}'", one_frame));
  EXPECT_EQ(videos::mark_whole(db(), f.id, one_frame, "Ada").value().marks.at(0).out_frame, 0);

  EXPECT_EQ(videos::mark_whole(db(), f.id, "vid_none", "Ada").error().to_string(), "not found: video vid_none");
  hide("videos", v);
  EXPECT_EQ(refusal(videos::mark_set(db(), f.id, v, 1, 2, "Ada").error()), "That video was deleted");
  EXPECT_EQ(refusal(videos::mark_whole(db(), f.id, v, "Ada").error()), "That video was deleted");
  // The one-frame video is live, but asking through another film gives the same answer as for a
  // deleted one.
  EXPECT_EQ(refusal(videos::mark_set(db(), film("Other").id, one_frame, 0, 0, "Ada").error()),
            "That video was deleted");
  // Counts ended marks too, so a mark that was written and then taken back would also show.
  EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM video_marks WHERE video_id = '{}'", v)), "0");
}

}  // namespace
