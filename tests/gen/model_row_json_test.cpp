/*
 * Pins how the price and model records are read from JSON and how they are written back. Most
 * cases send a text through the reader and the writer and compare the final form, so one line
 * covers both directions. A record can come as an object with keys or, as the price cases show, as
 * an array by position. Error messages are compared letter for letter, so rewording one in the
 * reader breaks a test here.
 */
#include "gen/capabilities/model_row_json.hpp"

#include <gtest/gtest.h>

namespace {

namespace caps = quorvella_gen::capabilities;
namespace json = quorvella_base::json;

template <class T>
json::Read<T> read(const char* text) {
  // The text must be valid JSON, since value() is called on the parse result; only errors in the
  // record's shape come back to the test.
  return json::decode<T>(json::parse_strict(text).value());
}

// Reads a record and writes it back.
template <class T>
std::string round(const char* text) {
  // A failed read becomes a text too, so accepted and refused input can share one table.
  auto r = read<T>(text);
  if (!r) return "error: " + r.error().message;
  return json::write(caps::to_json(r.value()));
}

TEST(PriceJson, ReadersAndTheirWrittenForm) {
  // Keys such as "1080p" and "720p" are written in text order, so 1080p comes first. Unknown keys
  // like `note` are dropped and whole prices gain a decimal, 1 becoming 1.0. The image and
  // megapixel prices are written even when null, while other unset parts are left out. An absent
  // input_megapixels_per_reference falls back to 0.0, but an explicit null is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", R"({"per_image":null,"per_megapixel":null,"input_megapixels_per_reference":0.0})"},
      {R"({"per_image":{"720p":1,"1080p":2.5},"free_references":null,"per_reference":null,"note":[1]})",
       R"({"per_image":{"1080p":2.5,"720p":1.0},"per_megapixel":null,"input_megapixels_per_reference":0.0})"},
      {R"({"per_second":{"720p":{"base":1},"1080p":{"base":2,"sound":null,"refs":3}},"free_references":2})",
       R"({"per_image":null,"per_megapixel":null,"input_megapixels_per_reference":0.0,)"
       R"("per_second":{"1080p":{"base":2.0,"refs":3.0},"720p":{"base":1.0}},"free_references":2})"},
      // Positional: values in key order, trailing ones left off.
      {R"([null, 0.5, 2, null, [[100, 0.25]]])",
       R"({"per_image":null,"per_megapixel":0.5,"input_megapixels_per_reference":2.0,)"
       R"("per_image_by_area":[{"max_pixels":100,"price":0.25}]})"},
      {R"([null,null,0,null,null,null,null,null])",
       "error: invalid length 8, expected struct Price with 0 to 7 elements"},
      {R"({"input_megapixels_per_reference":null})",
       "error: invalid type: null, expected f64 for `input_megapixels_per_reference`"},
      {R"({"free_references":-1})", "error: invalid value: integer `-1`, expected u64 for `free_references`"},
      {R"({"free_references":1.5})", "error: invalid type: floating point `1.5`, expected u64 for `free_references`"},
  };
  for (auto [text, written] : cases) EXPECT_EQ(round<caps::Price>(text), written) << text;

  // Only `base` is required, hence one to four elements. In [1,null,2] the null leaves the second
  // place unset and 2 lands in `refs`. AreaPrice needs both of its values, so a single element is
  // too few.
  EXPECT_EQ(round<caps::PerSecond>(R"({"base":1})"), R"({"base":1.0})");
  EXPECT_EQ(round<caps::PerSecond>(R"([1,null,2])"), R"({"base":1.0,"refs":2.0})");
  EXPECT_EQ(round<caps::PerSecond>("[]"), "error: invalid length 0, expected struct PerSecond with 1 to 4 elements");
  EXPECT_EQ(round<caps::PerSecond>(R"({"sound":1})"), "error: missing field `base`");
  EXPECT_EQ(round<caps::AreaPrice>(R"({"max_pixels":5,"note":"x","price":1})"), R"({"max_pixels":5,"price":1.0})");
  EXPECT_EQ(round<caps::AreaPrice>(R"({"max_pixels":5})"), "error: missing field `price`");
  EXPECT_EQ(round<caps::AreaPrice>("[5]"), "error: invalid length 1, expected struct AreaPrice with 2 elements");
}

TEST(ModelRowJson, OptionalPartsLeftOutOrNull) {
  // An empty long_edge is kept as an empty object and `all_bounds` is left out when false, while
  // the four limits are written even when unset.
  EXPECT_EQ(round<caps::SizeRule>(R"({"long_edge":{},"all_bounds":false})"),
            R"({"long_edge":{},"min_side":null,"max_side":null,"min_pixels":null,"max_pixels":null})");
  // r2v comes first in the input but i2v is written first, so the order is the writer's own. Parts
  // that were absent appear with their defaults, such as "urls" for reference_shape, and an empty
  // list of aspects disappears. Audio is either a bare word or an object that names the flag.
  EXPECT_EQ(
      round<caps::VideoModes>(R"({"r2v":{"endpoint":"r","duration_type":"number","audio":"always","aspects":[]},)"
                              R"("i2v":{"endpoint":"i","duration_type":"string","audio":{"flag":"snd"}}})"),
      R"({"i2v":{"endpoint":"i","prompt":"prompt","duration":"duration","duration_type":"string",)"
      R"("start_required":false,"reference_shape":"urls","frames_count_as_references":false,"audio":{"flag":"snd"}},)"
      R"("r2v":{"endpoint":"r","prompt":"prompt","duration":"duration","duration_type":"number",)"
      R"("start_required":false,"reference_shape":"urls","frames_count_as_references":false,"audio":"always"}})");

  // The message ends with the field at fault, except where the field itself is missing. "flag" is
  // a known word for audio, yet refused on its own because it has to carry a name. The list of
  // allowed words reads "one of" for three choices and "or" for two.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"endpoint":"e","duration_type":"float","audio":"none"})",
       "unknown variant `float`, expected one of `int`, `string`, `number` for `duration_type`"},
      {R"({"endpoint":"e","duration_type":"int","audio":"flag"})",
       "invalid type: unit variant, expected newtype variant for `audio`"},
      {R"({"endpoint":"e","duration_type":"int","audio":{"loud":"x"}})",
       "unknown variant `loud`, expected one of `flag`, `always`, `none` for `audio`"},
      {R"({"endpoint":"e","duration_type":"int","audio":"none","reference_shape":"list"})",
       "unknown variant `list`, expected `urls` or `kling_elements` for `reference_shape`"},
      {R"({"endpoint":"e","duration_type":"int"})", "missing field `audio`"},
  };
  for (auto [text, message] : refused) {
    auto r = read<caps::VideoEndpoint>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

}  // namespace
