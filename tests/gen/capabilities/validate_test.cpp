/*
 * Checks the verdict on a run before it is sent: either the endpoint it will use or the one
 * sentence that refuses it. A compact description is expanded into full settings, validated
 * against a model row, and flattened into a string, so a table can hold both outcomes. Several
 * cases break more than one rule at once, which pins the order of the checks as well as their
 * wording.
 */
#include "gen/capabilities/validate.hpp"

#include <gtest/gtest.h>

#include "gen/capabilities/catalogue.hpp"

namespace {

namespace caps = quorvella_gen::capabilities;
namespace models = quorvella_gen::models;

// A press described compactly; the default is a valid one-picture press.
struct Press {
  // Cases set fields by name, and designated initializers must follow the order of declaration.
  // Moving a field here breaks every case that names it on the wrong side of another.
  std::string aspect = "16:9";
  std::uint32_t count = 1;
  std::size_t refs = 0;
  // Left unset, no resolution reaches the settings, and the cases below show that such a press is
  // accepted.
  std::optional<std::string> resolution = std::nullopt;
  bool video = false;
  std::uint32_t duration = 5;
  bool start = false;
  bool end = false;
  std::string prompt = "a lighthouse at dusk";
};

models::GenSettings make(const Press& p) {
  models::GenSettings s;
  s.prompt = p.prompt;
  s.aspect = p.aspect;
  s.count = p.count;
  s.resolution = p.resolution;
  for (std::size_t i = 0; i < p.refs; ++i) s.references.push_back(models::Ref::make("img:r" + std::to_string(i), models::RefKind::plain));
  // Duration, Start and End count only when `video` is set; without it they are dropped and the
  // settings describe a picture.
  if (p.video) {
    models::VideoSettings v;
    v.duration = p.duration;
    if (p.start) v.start = models::Ref::make("img:start", models::RefKind::plain);
    if (p.end) v.end = models::Ref::make("img:end", models::RefKind::plain);
    s.video = v;
  }
  return s;
}

// The endpoint, or the refusal as it is shown.
std::string answer(const caps::ModelRow& row, const Press& p) {
  // The "ok " prefix keeps an endpoint from being mistaken for an error text in the comparison.
  auto r = caps::validate(row, make(p));
  return r ? "ok " + r.value() : r.error().to_string();
}

// For rows as the catalogue has them; tests that alter a row use the overload above. The id must
// exist, since value() is taken unchecked.
std::string answer(std::string_view id, const Press& p) { return answer(caps::model(id).value(), p); }

TEST(Validate, SentencesAndEndpoints) {
  struct Case {
    std::string id;
    Press press;
    std::string want;
  };
  // The inputs choose the endpoint: a reference moves nano-banana-2 to its edit endpoint, and a
  // Start moves kling-4 from text-to-video to image-to-video. A Start also lifts the aspect check,
  // so kling-4 takes 4:3 with one and refuses it without. Limits can combine: 12 seconds is within
  // the 6-20 of ltx-2.5-fast but over the 10 allowed at 1440p. In the last case 9 references, a
  // Start and an End make 11 pictures against a limit of 10.
  const std::vector<Case> cases = {
      {"nano-banana-2", {}, "ok fal-ai/nano-banana-2"},
      {"nano-banana-2", {.refs = 1}, "ok fal-ai/nano-banana-2/edit"},
      {"nano-banana-2", {.aspect = "auto"}, "rejected: auto aspect needs a reference on Nano Banana 2; pick a ratio"},
      {"nano-banana-2", {.aspect = "auto", .refs = 1}, "ok fal-ai/nano-banana-2/edit"},
      {"seedream-4.5", {.aspect = "auto", .refs = 1}, "rejected: auto aspect needs a reference on Seedream 4.5; pick a ratio"},
      {"flux-3", {.count = 2}, "rejected: FLUX 3 makes one image per run"},
      {"nano-banana-2", {.count = 0}, "rejected: Nano Banana 2 makes 1-4 images per run"},
      {"flux-2-dev", {.refs = 5}, "rejected: FLUX.2 [dev] takes at most 4 references; this run has 5"},
      {"nano-banana-pro", {.resolution = "0.5K"}, "rejected: Nano Banana Pro doesn't offer 0.5K; it offers 1K, 2K, 4K"},
      {"nano-banana-2", {.aspect = "5:4"},
       "rejected: Nano Banana 2 doesn't offer 5:4; it offers 1:1, 16:9, 9:16, 4:3, 3:4, 3:2, 2:3, 21:9"},
      {"gpt-image-2.5", {.aspect = "21:9", .resolution = "4K"}, "ok openai/gpt-image-2.5/flare/text-to-image"},
      {"nano-banana-2", {.video = true}, "rejected: Nano Banana 2 makes images, not videos"},
      // Refused for the video before the count, the references and the aspect.
      {"nano-banana-2", {.aspect = "bogus", .count = 0, .refs = 99, .video = true},
       "rejected: Nano Banana 2 makes images, not videos"},

      {"kling-4", {}, "rejected: Kling 4.0 makes videos; make it from the Video tab"},
      {"kling-4", {.video = true}, "ok kling/v4/text-to-video"},
      {"kling-4", {.count = 5, .video = true}, "rejected: Kling 4.0 makes 1-4 videos at a time"},
      {"kling-4", {.resolution = "4k", .video = true}, "rejected: Kling 4.0 doesn't offer 4k; it offers 720p, 1080p"},
      {"ltx-2.5-fast", {.video = true, .duration = 7}, "rejected: LTX-2.5 Fast makes videos 6-20 seconds long"},
      {"ltx-2.5-fast", {.resolution = "1440p", .video = true, .duration = 12},
       "rejected: LTX-2.5 Fast makes 1440p videos up to 10 seconds long"},
      {"ltx-2.5-fast", {.resolution = "1440p", .video = true, .duration = 10}, "ok lightricks/ltx-2.5/text-to-video/fast"},
      {"ltx-2.5-fast", {.refs = 1, .video = true, .duration = 6}, "rejected: LTX-2.5 Fast takes at most 0 references; this has 1"},
      {"seedance-2", {.refs = 2, .video = true, .start = true},
       "rejected: Seedance 2.0 takes a Start or references, not both"},
      {"vidu-q4", {.video = true}, "rejected: Add a Start or a reference"},
      {"kling-3-pro", {.refs = 1, .video = true}, "rejected: Add a Start to use references"},
      {"kling-3-pro", {.refs = 1, .video = true, .start = true}, "ok fal-ai/kling-video/v3/pro/image-to-video"},
      {"kling-4", {.video = true, .end = true}, "rejected: Add a Start to use an End"},
      {"kling-o3", {.video = true, .start = false, .end = true}, "rejected: Add a Start to use an End"},
      {"vidu-q4", {.video = true, .start = true}, "ok fal-ai/vidu/q4/image-to-video"},
      {"vidu-q4", {.video = true, .start = true, .end = true}, "rejected: Vidu Q4 takes no End"},
      {"vidu-q4", {.refs = 1, .video = true, .start = true}, "rejected: Vidu Q4 takes a Start or references, not both"},
      {"kling-4", {.aspect = "4:3", .video = true, .start = true}, "ok kling/v4/image-to-video"},
      {"kling-4", {.aspect = "4:3", .video = true},
       "rejected: Kling 4.0 doesn't offer 4:3; it offers 16:9, 9:16, 1:1, 21:9"},
      {"wan-3", {.aspect = "21:9", .video = true},
       "rejected: Wan 3.0 doesn't offer 21:9; it offers 16:9, 4:3, 1:1, 3:4, 9:16"},
      {"wan-3", {.aspect = "adaptive", .video = true}, "ok alibaba/wan-3.0/text-to-video"},
      {"kling-4", {.aspect = "auto", .refs = 9, .video = true, .start = true, .end = true},
       "rejected: Kling 4.0 takes at most 10 pictures, Start and End included; this has 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.id, c.press), c.want) << c.id;
}

TEST(Validate, TheEmptyPromptComesFirst) {
  Press p{.aspect = "bogus", .count = 0, .refs = 99, .video = true, .prompt = " \t\n\u00a0\u3000 "};
  EXPECT_EQ(answer("nano-banana-2", p), "rejected: the prompt is empty");
  EXPECT_EQ(answer("kling-4", p), "rejected: the prompt is empty");
}

TEST(Validate, PromptLengthCountsScalarValues) {
  auto row = caps::model("kling-image-o3").value();  // 2,500 characters
  std::string at_limit;
  // "é" takes two bytes in UTF-8, so this is 5,000 bytes but 2,500 characters, right at the limit.
  // A count of bytes would refuse it.
  for (int i = 0; i < 2500; ++i) at_limit += "é";
  EXPECT_EQ(answer(row, {.prompt = at_limit}), "ok fal-ai/kling-image/o3/text-to-image");
  // One three-byte character must raise the count by one, to 2501.
  EXPECT_EQ(answer(row, {.prompt = at_limit + "字"}),
            "rejected: Kling Image O3 reads up to 2500 characters; this prompt has 2501");
  // A video row without video settings is sent to the Video tab before its length is checked.
  std::string long_prompt(2501, 'a');
  EXPECT_EQ(answer("kling-3-pro", {.prompt = long_prompt}),
            "rejected: Kling 3.0 Pro makes videos; make it from the Video tab");
  EXPECT_EQ(answer("kling-3-pro", {.video = true, .prompt = long_prompt}),
            "rejected: Kling 3.0 Pro reads up to 2500 characters; this prompt has 2501");
}

TEST(Validate, RowsOutsideTheCatalogue) {
  auto row = caps::model("kling-4").value();
  // With no durations there is no shortest or longest to read, so the sentence must fall back to
  // 0-0 instead of reaching into an empty list.
  row.video->durations.clear();
  EXPECT_EQ(answer(row, {.video = true}), "rejected: Kling 4.0 makes videos 0-0 seconds long");
  row.video.reset();
  // Calls validate() directly, because answer() keeps only the text and the kind of error is
  // needed below.
  auto r = caps::validate(row, make({.video = true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "kling-4 has no video rules");
  // A video row without video rules is a fault in the row, not in the press, so the error is of
  // kind Other and its text has no "rejected: ".
  EXPECT_TRUE(std::holds_alternative<quorvella_gen::Error::Other>(r.error().payload()));
}

}  // namespace
