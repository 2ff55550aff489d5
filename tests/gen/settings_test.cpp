/*
 * Pins the JSON form of generation settings and their references: the text that models::write
 * emits, what read_settings and read_refs accept, and the exact message on refusal. video_settings
 * builds one full value, whose text is compared byte for byte and then read back to an equal
 * value. Expected texts call models::ref_id for the ids, so they follow the hashing, while RefIds
 * ties the hash itself to a known digest. ReaderCases runs a table of inputs through
 * read_settings, where an empty expected error means that the text must read.
 */
#include "gen/models/settings_json.hpp"

#include <gtest/gtest.h>

namespace {

namespace models = quorvella_gen::models;
namespace json = quorvella_base::json;
using models::GenSettings;
using models::Ref;
using models::RefKind;

// A reference may be a bare string or an object, and the reader gives this one message when
// neither shape fits. A wrong kind, a number as label and a null element therefore look alike to
// the caller.
constexpr const char* untagged = "data did not match any variant of untagged enum Raw";

// The first reference has a label and a role and the second has neither, so one value covers both
// present and absent optionals. The two spaces that end the prompt must survive writing and
// reading.
GenSettings video_settings() {
  GenSettings s;
  s.prompt = "@Hero walks  ";
  s.model_id = "kling-4";
  s.aspect = "16:9";
  s.count = 2;
  Ref hero = Ref::make("var:a1", RefKind::character);
  hero.label = "Hero";
  hero.role = "a character";
  s.references = {hero, Ref::make("img:p1", RefKind::plain)};
  s.resolution = "1080p";
  // The end frame is left unset on purpose: it is written as null, whereas an absent label or role
  // of a reference is dropped from the text.
  s.video = models::VideoSettings{Ref::make("up:u1", RefKind::plain), std::nullopt, 5, true};
  return s;
}

TEST(RefIds, DerivedFromTheSourceBytes) {
  EXPECT_EQ(models::ref_id(""), "r_af1349b9f5f9");  // BLAKE3 of no bytes starts af1349b9f5f9
  // "r_" and 12 hex digits make 14 characters.
  EXPECT_EQ(models::ref_id("img:abc").size(), 14u);
  // A trailing space changes the id, so the source is hashed as given and not trimmed.
  EXPECT_NE(models::ref_id("img:abc"), models::ref_id("img:abc "));
  // The second element brings an id of zeros that does not belong to its source. The reader
  // replaces it with the derived one, so both elements end up equal.
  auto bare = models::read_refs(R"(["img:abc", {"source":"img:abc","id":"r_000000000000"}])");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.value()[0].id, models::ref_id("img:abc"));
  EXPECT_EQ(bare.value()[1].id, bare.value()[0].id);
  EXPECT_EQ(models::write(bare.value()), R"([{"id":")" + models::ref_id("img:abc") +
                                             R"(","source":"img:abc","kind":"plain"},)"
                                             R"({"id":")" +
                                             models::ref_id("img:abc") + R"(","source":"img:abc","kind":"plain"}])");
}

TEST(SourceParse, PrefixAndIdentifier) {
  using K = models::Source::Kind;
  EXPECT_EQ(models::Source::parse("img:abc"), (models::Source{K::image, "abc"}));
  EXPECT_EQ(models::Source::parse("up:u1"), (models::Source{K::upload, "u1"}));
  // The split is at the first colon; later ones belong to the identifier, so "var:a:b" gives
  // "a:b".
  EXPECT_EQ(models::Source::parse("var:a:b"), (models::Source{K::variant, "a:b"}));
  // Prefixes match exactly and in lower case, and neither side of the colon may be empty.
  for (const char* none : {"img:", "IMG:x", "image:x", "x", "", ":x"})
    EXPECT_FALSE(models::Source::parse(none)) << none;
}

TEST(SettingsJson, RoundTripAndByteEqualText) {
  GenSettings s = video_settings();
  std::string text = models::write(s);
  EXPECT_EQ(text, R"({"prompt":"@Hero walks  ","model_id":"kling-4","aspect":"16:9","count":2,"references":[)"
                  R"({"id":")" +
                      models::ref_id("var:a1") +
                      R"(","source":"var:a1","kind":"character","label":"Hero","role":"a character"},)"
                      R"({"id":")" +
                      models::ref_id("img:p1") +
                      R"(","source":"img:p1","kind":"plain"}],)"
                      R"("resolution":"1080p","video":{"start":{"id":")" +
                      models::ref_id("up:u1") +
                      R"(","source":"up:u1","kind":"plain"},"end":null,"duration":5,"sound":true}})");
  auto back = models::read_settings(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back.value(), s);
  EXPECT_EQ(models::write(video_settings()), text);

  // Without a video the two trailing optionals differ in the text: resolution is written as null,
  // while video is left out.
  GenSettings picture{"a cat", "nano-banana-2", "1:1", 1, {}, std::nullopt, std::nullopt};
  EXPECT_EQ(
      models::write(picture),
      R"({"prompt":"a cat","model_id":"nano-banana-2","aspect":"1:1","count":1,"references":[],"resolution":null})");
  // Settings also read from an array in field order. The last two elements may be missing, so
  // these five give the same value as the picture above.
  auto positional = models::read_settings(R"(["a cat", "nano-banana-2", "1:1", 1, []])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional.value(), picture);
}

TEST(SettingsJson, ReaderCases) {
  // Ends in a comma, so a case must append at least one more member before its closing brace.
  const std::string base = R"("prompt":"p","model_id":"m","aspect":"1:1",)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // 4294967295 is the largest u32 and reads; one more is refused, as are -1 and 2.0. Unknown keys
  // such as seed are ignored, but a repeated known key is an error. Messages grow outwards by one
  // suffix per level: a null sound ends in "for `sound` for `video`".
  const Case cases[] = {
      {"{" + base + R"("count":4294967295,"references":[],"seed":7})", ""},
      {"{" + base + R"("count":2.0,"references":[]})", "invalid type: floating point `2.0`, expected u32 for `count`"},
      {"{" + base + R"("count":-1,"references":[]})", "invalid value: integer `-1`, expected u32 for `count`"},
      {"{" + base + R"("count":4294967296,"references":[]})",
       "invalid value: integer `4294967296`, expected u32 for `count`"},
      {"{" + base + R"("count":1})", "missing field `references`"},
      {R"({"model_id":"m"})", "missing field `prompt`"},
      {"{" + base + R"("count":1,"references":[{"source":"img:a","kind":"Character"}]})",
       std::string(untagged) + " for `references`"},
      {"{" + base + R"("count":1,"references":[{"source":"img:a","kind":null}]})",
       std::string(untagged) + " for `references`"},
      {"{" + base + R"("count":1,"references":[{"source":"img:a","label":3}]})",
       std::string(untagged) + " for `references`"},
      {"{" + base + R"("count":1,"references":[7]})", std::string(untagged) + " for `references`"},
      {"{" + base + R"("count":1,"references":[null]})", std::string(untagged) + " for `references`"},
      {"{" + base + R"("count":1,"references":[["img:a"]]})", std::string(untagged) + " for `references`"},
      {"{" + base + R"("count":1,"references":[],"video":{"duration":5}})", ""},
      {"{" + base + R"("count":1,"references":[],"video":null})", ""},
      {"{" + base + R"("count":1,"references":[],"video":{}})", "missing field `duration` for `video`"},
      {"{" + base + R"("count":1,"references":[],"video":{"duration":5,"sound":null}})",
       "invalid type: null, expected a boolean for `sound` for `video`"},
      {"{" + base + R"("count":1,"references":[],"video":[null,null,5]})", ""},
      {"{" + base + R"("count":1,"references":[],"video":[null,5]})",
       "invalid length 2, expected struct VideoSettings with 3 to 4 elements for `video`"},
      {R"(["p","m","1:1",1,[],null,null,1])", "invalid length 8, expected struct GenSettings with 5 to 7 elements"},
      {R"(["p","m","1:1",1])", "invalid length 4, expected struct GenSettings with 5 to 7 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct GenSettings"},
      {"{" + base + R"("count":1,"references":[]} {})", "trailing characters"},
      {"{" + base + R"("count":1,"count":2,"references":[]})", "duplicate key `count`"},
  };
  for (const Case& c : cases) {
    auto r = models::read_settings(c.text);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      // Has to stop the test here, because the next line takes the error out of the result.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }

  // With duration alone, sound defaults to false and both frames stay unset.
  auto video = models::read_settings("{" + base + R"("count":1,"references":[],"video":{"duration":5}})").value().video;
  ASSERT_TRUE(video);
  EXPECT_EQ(*video, (models::VideoSettings{std::nullopt, std::nullopt, 5, false}));

  // A null label counts as absent and is dropped on writing, although a null kind is refused in
  // the table above.
  auto refs = models::read_refs(R"([{"source":"img:a","kind":"look","label":null,"role":"r"}])").value();
  EXPECT_EQ(refs[0].kind, RefKind::look);
  EXPECT_FALSE(refs[0].label);
  EXPECT_EQ(json::write(models::to_json(refs[0])),
            R"({"id":")" + refs[0].id + R"(","source":"img:a","kind":"look","role":"r"})");
}

}  // namespace
