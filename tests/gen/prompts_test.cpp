/*
 * Checks how "@label" and "@imgN" tokens in a prompt become the wording a model is sent. The tests
 * start with the single-token replacement and the naming of a reference by position, then cover
 * whole picture and video prompts, and end with resolved_prompt, which picks between those by run
 * kind and model. References are numbered from 1 in list order, and that number is what ties a
 * token to its picture.
 */
#include "gen/capabilities/prompts.hpp"

#include <gtest/gtest.h>

#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/video/prompt.hpp"

namespace {

namespace caps = quorvella_gen::capabilities;
namespace models = quorvella_gen::models;
using models::GenSettings;
using models::Ref;
using models::RefKind;
using namespace std::string_literals;

// Starts from a plain reference; without a role the prompts below describe it as "a reference".
Ref labelled(const std::string& source, const std::string& label, std::optional<std::string> role = std::nullopt) {
  Ref r = Ref::make(source, RefKind::plain);
  r.label = label;
  r.role = std::move(role);
  return r;
}

// GenSettings is filled by position, so the order here must follow its declaration. The two
// trailing optionals stay empty, which makes this a picture run until a test sets `video`.
GenSettings with(std::string prompt, std::vector<Ref> refs, std::string model_id = "nano-banana-2") {
  return GenSettings{std::move(prompt), std::move(model_id), "1:1", 1, std::move(refs), std::nullopt, std::nullopt};
}

TEST(ReplaceToken, TokensEndAtNonWordCharacters) {
  // A token ends where no letter, digit, underscore or "·" follows, so "@Hero2" and "@Hero·Young"
  // are other names and stay as they are. Matching is case-sensitive: "@hero" stays too.
  const std::pair<const char*, const char*> cases[] = {
      {"@Hero, then @Hero", "@Mia, then @Mia"},
      {"@Hero2 @Hero_b @Hero·Young @hero", "@Hero2 @Hero_b @Hero·Young @hero"},
      {"x@Hero.", "x@Mia."},               // the character before "@" is not examined
      {"@Heroé @Hero٣", "@Heroé @Hero٣"},  // letters and digits of any script continue a name
      {"@Hero。@@Hero", "@Mia。@@Mia"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(models::replace_token(text, "Hero", "Mia"), want) << text;
  // An empty label matches nothing, so lone "@" signs survive.
  EXPECT_EQ(models::replace_token("a @ b @x", "", "y"), "a @ b @x");
}

TEST(ReplaceToken, LongerLiveLabelAtTheSamePlaceWins) {
  // The live labels let a replacement see that a longer name starts at the same "@". "@Mira Jones"
  // is then left alone when "Mira" is renamed, though a space would otherwise end the shorter
  // token.
  const std::vector<std::string> live = {"Mira", "Mira Jones", "Mira·Old"};
  EXPECT_EQ(models::replace_token("@Mira Jones meets @Mira.", "Mira", "Mia", live), "@Mira Jones meets @Mia.");
  // "Mira Jonesy" is no token of "Mira Jones", so "@Mira" stands alone there.
  EXPECT_EQ(models::replace_token("@Mira Jonesy", "Mira", "Mia", live), "@Mia Jonesy");
  EXPECT_EQ(models::replace_token("@Mira Jones", "Mira Jones", "Mira Smith", live), "@Mira Smith");
  EXPECT_EQ(models::replace_token("@Mira Jones", "Mira", "Mia"), "@Mia Jones");  // without the film's labels
}

// An empty label names no token: "@" alone would match every lone "@" and every token
// already put in.
TEST(ImagePrompt, AnEmptyLabelRewritesNothing) {
  // The second reference still takes position 2 and its line in the introduction, with an empty
  // name; the lone "@" in the text is untouched.
  auto settings = with("@Hero @ noon", {labelled("img:a", "Hero"), labelled("img:b", "")});
  EXPECT_EQ(caps::image_prompt(settings),
            "Image 1 is Hero, a reference. Image 2 is , a reference.\n\nHero (image 1) @ noon");
}

TEST(RefName, OrdinalsAndPositions) {
  // Small ordinals are words, up to "twentieth" here, and 21 onwards uses digits with a suffix.
  // 111 and 112 take "th" although they end in 1 and 2, while 101 takes "st". 0 has no word and
  // becomes "0th".
  const std::pair<std::uint64_t, const char*> ordinals[] = {
      {1, "the first image"},   {2, "the second image"},  {20, "the twentieth image"}, {21, "the 21st image"},
      {22, "the 22nd image"},   {23, "the 23rd image"},   {24, "the 24th image"},      {111, "the 111th image"},
      {112, "the 112th image"}, {101, "the 101st image"}, {0, "the 0th image"},
  };
  for (auto [n, want] : ordinals) EXPECT_EQ(caps::ref_name("the {ordinal} image", n), want) << n;
  EXPECT_EQ(caps::ref_name("Figure {n}", 2), "Figure 2");
  EXPECT_EQ(caps::ref_name("[@reference_image_{n}]", 2), "[@reference_image_2]");
}

TEST(Capitalised, FirstCharacterInFullUpperCase) {
  EXPECT_EQ(caps::capitalised("image 1"), "Image 1");
  EXPECT_EQ(caps::capitalised("@Image1"), "@Image1");
  EXPECT_EQ(caps::capitalised("émile"), "Émile");
  // One character can grow into two: the upper case of "ß" is "SS".
  EXPECT_EQ(caps::capitalised("ßa"), "SSa");
  EXPECT_EQ(caps::capitalised(""), "");
}

TEST(ImagePrompt, LabelsPositionsAndGuidance) {
  Ref location = Ref::make("img:l", RefKind::location);
  // "@Hero" is also the start of "@Hero·Winter", so the longer label must be matched as a whole.
  // In the result the part after "·" moves into brackets, the role replaces "a reference", and
  // trailing spaces are cut. The unlabelled location has no introduction and gets a guidance line
  // at the end instead.
  auto settings = with("@Hero·Winter walks past @Hero into @img3  ",
                       {labelled("img:a", "Hero"), labelled("img:b", "Hero·Winter", "the coat he wears"), location});
  EXPECT_EQ(caps::image_prompt(settings),
            "Image 1 is Hero, a reference. Image 2 is Hero (Winter), the coat he wears.\n\n"
            "Hero (image 2) walks past Hero (image 1) into image 3\n\n"
            "Image 3: this is the location; keep its layout, architecture and set dressing.");

  struct Case {
    std::string prompt;
    std::vector<Ref> refs;
    std::string tmpl;
    std::string want;
  };
  // Positions need not exist: "@img12" is rewritten with no references at all. Leading zeros
  // vanish, so "@img007" is image 7, but a number too big for 64 bits leaves its token alone. A
  // label "img2" beats position 2. The `s` suffix keeps the embedded NUL bytes in the string; they
  // are dropped from the output, as is the "@" directly before one. Leading spaces stay, trailing
  // ones go. An unlabelled plain reference counts as a position but adds no line.
  const Case cases[] = {
      {"@Cats and @Cat, @Catsup",
       {labelled("img:a", "Cat"), labelled("img:b", "Cats")},
       "image {n}",
       "Image 1 is Cat, a reference. Image 2 is Cats, a reference.\n\nCats (image 2) and Cat (image 1), @Catsup"},
      {"@Cats", {labelled("img:a", "Cat")}, "image {n}", "Image 1 is Cat, a reference.\n\n@Cats"},
      {"@img0 @img12 @imgx @img007 @img", {}, "image {n}", "image 0 image 12 @imgx image 7 @img"},
      {"@img0 @img21", {}, "the {ordinal} image", "the 0th image the 21st image"},
      {"@img99999999999999999999 x", {}, "image {n}", "@img99999999999999999999 x"},
      {"@img2 and @img1",
       {labelled("img:a", "img2")},
       "image {n}",
       "Image 1 is img2, a reference.\n\nimg2 (image 1) and image 1"},
      {"a\0b @\0Hero"s, {}, "image {n}", "ab Hero"},
      {"  only spaces   ", {}, "image {n}", "  only spaces"},
      {"@Mira",
       {labelled("img:a", "Mira"), Ref::make("img:p", RefKind::plain), Ref::make("img:c", RefKind::character)},
       "Figure {n}",
       "Figure 1 is Mira, a reference.\n\nMira (Figure 1)\n\n"
       "Figure 3: this is the character; keep the face, hair and build identical."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caps::image_prompt(with(c.prompt, c.refs), c.tmpl), c.want) << c.prompt;
  }
}

TEST(VideoPrompt, NamedAndPositionalTokens) {
  auto kling = caps::model("kling-4").value();
  auto wan = caps::model("wan-3").value();
  auto settings =
      with("@Hero·Winter and @Hero at @img007, @imgx ", {labelled("img:a", "Hero"), labelled("img:b", "Hero·Winter")});
  // Video prompts carry no introduction and keep the digits as typed: "@img007" becomes
  // "@Image007", not "@Image7". One model gets bare "@ImageN" tokens, the other the label with its
  // position in brackets.
  EXPECT_EQ(caps::video::video_prompt(kling, settings), "@Image2 and @Image1 at @Image007, @imgx");
  EXPECT_EQ(caps::video::video_prompt(wan, settings), "Hero (Image 2) and Hero (Image 1) at Image 007, @imgx");

  caps::ModelRow picture = caps::model("nano-banana-2").value();
  // A row for a picture model leaves the tokens alone and just trims the end.
  EXPECT_EQ(caps::video::video_prompt(picture, settings), "@Hero·Winter and @Hero at @img007, @imgx");
}

TEST(ResolvedPrompt, ChosenByRunKindAndModel) {
  auto settings = with("@img007 @img2 ", {});
  EXPECT_EQ(caps::resolved_prompt(settings), "image 7 image 2");
  // This model names its references by ordinal, so "@img007" is first read as 7 and then spelled
  // "seventh".
  settings.model_id = "nano-banana-2.1";
  EXPECT_EQ(caps::resolved_prompt(settings), "the seventh image the second image");
  // An unknown model falls back to the "image N" wording for pictures; for videos, below, its
  // tokens pass through unchanged.
  settings.model_id = "no-such-model";
  EXPECT_EQ(caps::resolved_prompt(settings), "image 7 image 2");

  // Setting `video` is what switches resolved_prompt to the video rules, while model_id is still
  // the unknown one.
  settings.video = models::VideoSettings{std::nullopt, std::nullopt, 5, false};
  EXPECT_EQ(caps::resolved_prompt(settings), "@img007 @img2");
  settings.model_id = "vidu-q4";
  EXPECT_EQ(caps::resolved_prompt(settings), "[@reference_image_007] [@reference_image_2]");
}

}  // namespace
