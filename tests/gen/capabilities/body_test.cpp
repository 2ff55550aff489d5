/*
 * Checks the JSON request bodies built for picture and video models against exact text. Small
 * builders turn a few values into settings and reference addresses, a helper runs the body builder
 * and returns either the JSON or the error text, and tables pair each input with the text it must
 * give. Because successes and refusals share one string, both sit in the same table.
 */
#include "gen/capabilities/body.hpp"

#include <gtest/gtest.h>

#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/prompts.hpp"

namespace {

namespace caps = quorvella_gen::capabilities;
namespace models = quorvella_gen::models;
namespace json = quorvella_base::json;

// The prompt is fixed because the expected bodies below spell it out.
models::GenSettings picture(std::string aspect, std::string resolution, std::uint32_t count = 1) {
  models::GenSettings s;
  s.prompt = "a lighthouse";
  s.aspect = std::move(aspect);
  s.resolution = std::move(resolution);
  s.count = count;
  return s;
}

std::string written(const caps::ModelRow& row, const models::GenSettings& s, std::vector<std::string_view> refs = {}) {
  // The settings carry no references here; the addresses go in separately through `refs`, which is
  // what fills "image_urls".
  auto b = caps::body(row, s, refs);
  return b ? json::write(b.value()) : b.error().to_string();
}

TEST(Body, PictureFamilies) {
  struct Case {
    std::string id;
    models::GenSettings settings;
    std::vector<std::string_view> refs;
    std::string want;
  };
  // The text is compared whole, so key order and letter case count. The same "1K" goes out as "1K"
  // for nano-banana-2, as "1k" for flux-3 and as a 1088 by 608 size for gpt-image-2.5, and flux-3
  // sends no "num_images" at all.
  const std::vector<Case> cases = {
      {"nano-banana-2", picture("16:9", "1K", 2), {},
       R"({"aspect_ratio":"16:9","num_images":2,"output_format":"png","prompt":"a lighthouse","resolution":"1K"})"},
      {"flux-3", picture("1:1", "1K"), {},
       R"({"aspect_ratio":"1:1","output_format":"png","prompt":"a lighthouse","resolution":"1k"})"},
      {"gpt-image-2.5", picture("16:9", "1K"), {},
       R"({"image_size":{"height":608,"width":1088},"num_images":1,"output_format":"png","prompt":"a lighthouse","quality":"high"})"},
      {"seedream-4.5", picture("1:1", "2K", 3), {"https://u/a", "https://u/b"},
       R"({"image_size":{"height":2048,"width":2048},"image_urls":["https://u/a","https://u/b"],"num_images":3,"prompt":"a lighthouse"})"},
      {"seedream-4.5", picture("auto", "2K"), {"https://u/a"}, "rejected: bad aspect auto"},
      {"kling-4", picture("16:9", "720p"), {}, "a video's body is built by video_body"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(caps::model(c.id).value(), c.settings, c.refs), c.want) << c.id;

  auto odd = caps::model("nano-banana-2").value();
  // The row is a copy, so the catalogue keeps its family. An unknown family must end in an error
  // that names it, not in a body of some default shape.
  odd.family = "sketch";
  EXPECT_EQ(written(odd, picture("1:1", "1K")), "unknown model family sketch");
}

TEST(Body, ThePromptNamesReferencesWithTheRowsToken) {
  auto s = picture("1:1", "1K");
  s.prompt = "put @img1 on the rock";
  s.references.push_back(models::Ref::make("img:a", models::RefKind::plain));
  auto row = caps::model("gpt-image-2.5").value();
  auto b = caps::body(row, s, {"https://u/a"}).value();
  // The expected prompt comes from image_prompt() with the row's token, so this pins that body()
  // sends that function's result and leaves its wording to other tests. The row must have a
  // ref_token, or the dereference is undefined.
  EXPECT_EQ(b.at("prompt").as_string(), caps::image_prompt(s, *row.ref_token));
}

// One description feeds both clip() and inputs(), so the settings and the addresses agree on which
// frames and references exist. Cases name only the fields they change, in the order declared here,
// as designated initializers require.
struct Clip {
  std::size_t refs = 0;
  bool start = false;
  bool end = false;
  std::uint32_t seconds = 5;
  bool sound = true;
  std::string aspect = "16:9";
};

models::GenSettings clip(const Clip& c) {
  models::GenSettings s;
  // No resolution is set, so the "768P", "720p" and "1080p" in the expected bodies come from the
  // model's row.
  s.prompt = "waves";
  s.aspect = c.aspect;
  s.count = 1;
  for (std::size_t i = 0; i < c.refs; ++i) s.references.push_back(models::Ref::make("img:" + std::to_string(i), models::RefKind::plain));
  models::VideoSettings v;
  v.duration = c.seconds;
  v.sound = c.sound;
  if (c.start) v.start = models::Ref::make("img:s", models::RefKind::plain);
  if (c.end) v.end = models::Ref::make("img:e", models::RefKind::plain);
  s.video = v;
  return s;
}

caps::video::VideoInputs inputs(const Clip& c) {
  // Three addresses are all there are, so a Clip given to inputs() may have at most 3 refs; a
  // fourth would read past the end.
  static const std::vector<std::string> urls = {"https://u/0", "https://u/1", "https://u/2"};
  caps::video::VideoInputs in;
  for (std::size_t i = 0; i < c.refs; ++i) in.references.push_back(urls[i]);
  if (c.start) in.start = "https://u/start";
  if (c.end) in.end = "https://u/end";
  return in;
}

std::string clip_body(std::string_view id, const Clip& c) {
  // The id must be in the catalogue, since value() is taken unchecked; only errors from
  // video_body() come back as text.
  auto b = caps::video::video_body(caps::model(id).value(), clip(c), inputs(c));
  return b ? json::write(b.value()) : b.error().to_string();
}

TEST(VideoBody, FieldsByMode) {
  struct Case {
    std::string id;
    Clip clip;
    std::string want;
  };
  // The clip length takes three forms for the same 5 seconds: 5.0 for minimax-h3-max, "5" for
  // kling-3-pro and 5 for kling-4. A Start changes the aspect too: the 16:9 of the settings
  // becomes "auto" on seedance-2 and is left out on wan-3. Turning sound off writes false on
  // seedance-2, while kling-4 has no such key.
  const std::vector<Case> cases = {
      {"minimax-h3-max", {}, R"({"duration":5.0,"prompt":"waves","resolution":"768P"})"},
      {"kling-3-pro", {}, R"({"aspect_ratio":"16:9","duration":"5","generate_audio":true,"prompt":"waves"})"},
      {"kling-4", {.sound = false}, R"({"aspect_ratio":"16:9","duration":5,"prompt":"waves","resolution":"1080p"})"},
      {"seedance-2", {.start = true, .sound = false},
       R"({"aspect_ratio":"auto","duration":"5","generate_audio":false,"image_url":"https://u/start","prompt":"waves","resolution":"720p"})"},
      {"wan-3", {.start = true, .end = true},
       R"({"audio":true,"duration":5,"end_image_url":"https://u/end","prompt":"waves","resolution":"1080p","start_image_url":"https://u/start"})"},
      {"wan-3", {.refs = 2},
       R"({"aspect_ratio":"16:9","audio":true,"duration":5,"prompt":"waves","reference_image_urls":["https://u/0","https://u/1"],"resolution":"1080p"})"},
      // A Start frame on a mode whose aspects have neither "auto" nor "adaptive": the frame decides.
      {"kling-o3", {.refs = 1, .start = true},
       R"({"duration":"5","generate_audio":true,"image_urls":["https://u/0"],"prompt":"waves","start_image_url":"https://u/start"})"},
      {"vidu-q4", {}, "rejected: Vidu Q4 can't make this video"},
      {"vidu-q4", {.start = true, .end = true}, "rejected: Vidu Q4 takes no End here"},
      {"seedance-2", {.refs = 1, .start = true}, "rejected: Seedance 2.0 takes no Start here"},
      {"ltx-2.5-fast", {.refs = 1}, "rejected: LTX-2.5 Fast can't make this video"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_body(c.id, c.clip), c.want) << c.id;
}

TEST(VideoBody, ReferencesTheModeCannotTakeAndMissingRecords) {
  // The row's i2v is the only mode for frames; references the caller passes anyway are refused.
  auto in = inputs({.start = true});
  // Only the inputs get the extra address; the settings still list no reference. The refusal
  // therefore has to come from looking at the inputs.
  in.references.push_back("https://u/extra");
  auto b = caps::video::video_body(caps::model("wan-3").value(), clip({.start = true}), in);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "rejected: Wan 3.0 takes no references");

  auto picture_settings = clip({});
  // Settings without a video part are refused before a body is built, even though the row itself
  // makes videos.
  picture_settings.video.reset();
  EXPECT_EQ(caps::video::video_body(caps::model("wan-3").value(), picture_settings, {}).error().to_string(), "not a video");
  auto bare = caps::model("wan-3").value();
  // The opposite case: the settings describe a video but the row has no video rules, which reads
  // as a refusal under the model's label.
  bare.video.reset();
  EXPECT_EQ(caps::video::video_body(bare, clip({}), {}).error().to_string(), "rejected: Wan 3.0 can't make this video");
}

TEST(VideoBody, KlingElementsTakeUpToThreeViewsOfTheirOwnPosition) {
  // The Start is there because this row takes references only together with one.
  Clip c{.refs = 3, .start = true};
  auto in = inputs(c);
  // Views are matched to references by position, and only position 0 has an entry. Its fourth
  // address is dropped, since an element takes three. References 1 and 2 have no views and repeat
  // their own picture, so "reference_image_urls" is never empty.
  in.views = {{"https://v/a", "https://v/b", "https://v/c", "https://v/d"}};
  auto b = caps::video::video_body(caps::model("kling-3-pro").value(), clip(c), in);
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(json::write(b.value().at("elements")),
            R"([{"frontal_image_url":"https://u/0","reference_image_urls":["https://v/a","https://v/b","https://v/c"]},)"
            R"({"frontal_image_url":"https://u/1","reference_image_urls":["https://u/1"]},)"
            R"({"frontal_image_url":"https://u/2","reference_image_urls":["https://u/2"]}])");
}

}  // namespace
