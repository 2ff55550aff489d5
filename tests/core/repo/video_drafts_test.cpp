// The video composer's draft: revisions, the checked write, one draft per person, and stored
// drafts that no longer read.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/videos.hpp"
#include "gen/models/settings_json.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace json = quorvella_base::json;
namespace videos = quorvella_core::repo::videos;
using quorvella_gen::models::GenSettings;
using quorvella_test::refusal;

// Fills the video part on each call, because a draft without it is refused. The prompt is the one
// value that differs between two drafts, so comparing prompts or whole settings shows which write
// is stored.
GenSettings video_draft(const std::string& prompt) {
  GenSettings s;
  s.prompt = prompt;
  s.model_id = "kling";
  s.aspect = "16:9";
  s.count = 1;
  s.video = quorvella_gen::models::VideoSettings{std::nullopt, std::nullopt, 5, false};
  return s;
}

// Every test starts signed out with one film and no stored draft. The draft calls take no user, so
// a test changes whose draft it works on through sign_in.
class VideoDrafts : public quorvella_test::Records {
 protected:
  VideoDrafts() : f(film()) {}
  // Replaces the setting instead of adding a row, so a test can go from one person to the next.
  void sign_in(const std::string& user) {
    sql(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('user_id', '{}')", user));
  }
  quorvella_test::Film f;
  const GenSettings defaults = video_draft("default");
};

TEST_F(VideoDrafts, EveryWriteRaisesTheRevisionAndACheckedWriteNeedsTheOneItRead) {
  auto none = videos::get_video_draft(db(), f.id, defaults).value();
  EXPECT_EQ(none.revision, 0);
  EXPECT_EQ(none.settings, defaults);
  // A read with no stored draft reports revision 0, so a checked write that expects 0 creates the
  // first draft.
  EXPECT_EQ(videos::set_video_draft_checked(db(), f.id, video_draft("one"), 0).value().revision, 1);
  auto two = videos::set_video_draft(db(), f.id, video_draft("two")).value();
  EXPECT_EQ(two.revision, 2);
  EXPECT_EQ(json::write(videos::to_json(two)),
            R"({"revision":2,"settings":)" + quorvella_gen::models::write(video_draft("two")) + "}");
  videos::set_video_draft(db(), f.id, video_draft("three")).value();
  ASSERT_EQ(videos::set_video_draft(db(), f.id, video_draft("four")).value().revision, 4);

  // The writer read revision 3, but "four" has since made it 4, so "late" is refused and the read
  // below still finds "four".
  EXPECT_EQ(refusal(videos::set_video_draft_checked(db(), f.id, video_draft("late"), 3).error()),
            "the video composer changed since revision 3 (now 4); re-read it with get_video_draft before writing");
  auto stored = videos::get_video_draft(db(), f.id, defaults).value();
  EXPECT_EQ(stored.revision, 4);
  EXPECT_EQ(stored.settings.prompt, "four");
  EXPECT_EQ(videos::set_video_draft_checked(db(), f.id, video_draft("five"), 4).value().revision, 5);

  // Settings without a video part are refused by both writes, even with the current revision 5,
  // and the revision stays at 5.
  GenSettings pictures = video_draft("pictures");
  pictures.video.reset();
  EXPECT_EQ(refusal(videos::set_video_draft(db(), f.id, pictures).error()), "That's not a video draft");
  EXPECT_EQ(refusal(videos::set_video_draft_checked(db(), f.id, pictures, 5).error()), "That's not a video draft");
  EXPECT_EQ(videos::get_video_draft(db(), f.id, defaults).value().revision, 5);
}

TEST_F(VideoDrafts, EachPersonKeepsADraftOfTheirOwn) {
  videos::set_video_draft(db(), f.id, video_draft("signed out")).value();
  sign_in("u_ada");
  // Signing in doesn't take over the draft written while signed out; Ada starts from the defaults
  // at revision 0.
  EXPECT_EQ(videos::get_video_draft(db(), f.id, defaults).value().revision, 0);
  videos::set_video_draft(db(), f.id, video_draft("ada")).value();
  videos::set_video_draft(db(), f.id, video_draft("ada again")).value();
  sign_in("u_bob");
  EXPECT_EQ(videos::set_video_draft(db(), f.id, video_draft("bob")).value().revision, 1);
  // The signed-out draft is kept under the user "local". Each person's revision counts their own
  // writes: one, two and one.
  EXPECT_EQ(q(fmt::format("SELECT user_id || ':' || revision FROM video_generator_state WHERE project_id = '{}' "
                          "ORDER BY user_id",
                          f.id)),
            "local:1,u_ada:2,u_bob:1");
  // Other films keep drafts of their own too.
  EXPECT_EQ(videos::get_video_draft(db(), film("Other").id, defaults).value().revision, 0);
}

TEST_F(VideoDrafts, AStoredDraftThatDoesntReadGivesTheDefaultsWithItsRevision) {
  videos::set_video_draft(db(), f.id, video_draft("one")).value();
  videos::set_video_draft(db(), f.id, video_draft("two")).value();
  GenSettings pictures = video_draft("pictures");
  pictures.video.reset();
  // Two ways not to read: text that isn't JSON, and well-formed settings that lack the video part.
  for (const std::string& stored : {std::string("{not json"), quorvella_gen::models::write(pictures)}) {
    // Changes only the settings text, so the row keeps revision 2 from the two writes above.
    sql(fmt::format("UPDATE video_generator_state SET settings_json = '{}'", stored));
    auto got = videos::get_video_draft(db(), f.id, defaults).value();
    EXPECT_EQ(got.revision, 2) << stored;
    EXPECT_EQ(got.settings, defaults) << stored;
  }
  // The read has to report 2 with the defaults: had it reported 0, a checked write based on it
  // would be refused as stale and the unreadable draft couldn't be replaced this way.
  EXPECT_EQ(videos::set_video_draft_checked(db(), f.id, video_draft("mended"), 2).value().revision, 3);
}

}  // namespace
