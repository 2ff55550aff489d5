/*
 * Checks the model catalogue from both ends: the list it hands out, and the strict reader that
 * turns JSON text into rows. The first tests compare the built-in rows with a stored page and with
 * known ids, counts and aspects. The later ones splice changes into a minimal row and check either
 * the exact error message or the values worked out from the row's video modes.
 */
#include "gen/capabilities/catalogue.hpp"

#include <gtest/gtest.h>

#include "gen/capabilities/model_row_json.hpp"
#include "tests/support/command.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace caps = quorvella_gen::capabilities;
namespace json = quorvella_base::json;

std::vector<std::string> ids(const std::vector<caps::ModelRow>& rows) {
  std::vector<std::string> out;
  // Keeps the order of the rows, which the checks on the first and last id depend on.
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The page's list of the whole catalogue, reviewed by hand against the catalogue's tables.
TEST(Catalogue, PageListMatchesTheGoldenFile) {
  std::string golden = quorvella_test::read_file(std::string(quorvella_test::paths::source_dir) + "/tests/gen/data/catalogue_page.json");
  // Has to stop the test, since back() on an empty string is undefined.
  ASSERT_FALSE(golden.empty());
  // Drops the newline that ends the stored text; the written rows have none, and the comparison is
  // exact.
  if (golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(caps::write_rows(caps::models()), golden);
}

TEST(Catalogue, RowsAndTheValuesWorkedOutFromVideoModes) {
  auto rows = caps::models();
  // Nine picture rows and ten video rows make up the 19. The test stops on a mismatch because
  // rows[0] is used further down.
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(caps::image_models().size(), 9u);
  EXPECT_EQ(caps::video_models().size(), 10u);
  EXPECT_EQ(ids(caps::image_models()).front(), "nano-banana-2");
  EXPECT_EQ(ids(caps::video_models()).back(), "ltx-2.5-fast");

  auto vidu = caps::model("vidu-q4").value();
  // Both endpoints are the image-to-video one, as this model has no mode that starts from text
  // alone.
  EXPECT_EQ(vidu.endpoint, "fal-ai/vidu/q4/image-to-video");
  EXPECT_EQ(vidu.edit_endpoint, "fal-ai/vidu/q4/image-to-video");
  EXPECT_FALSE(vidu.video->end);
  EXPECT_TRUE(vidu.video->sound);
  EXPECT_FALSE(caps::model("minimax-h3-max").value().video->sound);

  std::vector<std::string> need_start;
  for (const auto& r : rows) {
    if (r.video && r.video->references_need_start) need_start.push_back(r.id);
  }
  EXPECT_EQ(need_start, std::vector<std::string>{"kling-3-pro"});

  // Each call hands out its own copy.
  rows[0].label = "changed";
  EXPECT_EQ(caps::models()[0].label, "Nano Banana 2");
}

TEST(Catalogue, ModelLooksUpExactIds) {
  EXPECT_EQ(caps::model("flux-2-dev").value().label, "FLUX.2 [dev]");
  // Lookup is exact: a change of case, an empty id and a trailing space are each refused, and the
  // message repeats the id untouched.
  for (const char* id : {"Nano-Banana-2", "", "nano-banana-2 "}) {
    auto r = caps::model(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().to_string(), std::string("rejected: unknown model ") + id);
  }
}

TEST(Catalogue, AspectsAndResolutionsOfPictureRows) {
  EXPECT_EQ(caps::all_aspects(),
            (std::vector<std::string>{"1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9", "auto"}));
  EXPECT_EQ(caps::all_resolutions(), (std::vector<std::string>{"0.5K", "1K", "2K", "4K"}));
}

// The smallest row the reader takes, with `extra` keys spliced in after "id".
std::string row_text(const std::string& extra = "") {
  // `extra` lands between two members, so it has to begin with a comma and must not end with one.
  return R"({"id":"m")" + extra +
         R"(,"label":"M","family":"nano","resolutions":["1K"],"default_resolution":"1K","aspects":[],)"
         R"("max_references":1,"max_count":1,"price":{},"price_source":"s"})";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Changes the first occurrence only. If `from` is missing, find() gives npos and replace()
  // throws, so a mistyped pattern can't pass unnoticed.
  return text.replace(text.find(from), from.size(), to);
}

TEST(Catalogue, StrictReaderRefusesBrokenText) {
  // The plain row has to be accepted first, or the refusals below could come from something other
  // than the one change each makes.
  ASSERT_TRUE(caps::read_catalogue("[" + row_text() + "]"));
  // Numbers are strict about type as well as range: 1.0 is refused where 1 is accepted, and -1
  // fails as unsigned. For a nested value the message names the inner key first, then the outer
  // one.
  const std::pair<std::string, std::string> refused[] = {
      {"[" + row_text(R"(,"label":"again")") + "]", "duplicate key `label`"},
      {R"([{"id":"m","label":"M"}])", "missing field `family`"},
      {"[" + row_text() + "] x", "trailing characters"},
      {"[" + replaced(row_text(), R"("max_count":1)", R"("max_count":1.0)") + "]",
       "invalid type: floating point `1.0`, expected u32 for `max_count`"},
      {"[" + row_text(R"(,"size":{"long_edge":{"1K":-1}})") + "]",
       "invalid value: integer `-1`, expected u32 for `long_edge` for `size`"},
  };
  for (const auto& [text, message] : refused) {
    auto r = caps::read_catalogue(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(Catalogue, VideoValuesAreRecomputedAndSetEndpointsKept) {
  // A row that claims every flag, names its own endpoint, and has only an r2v mode.
  std::string video =
      R"(,"media":"video","endpoint":"own","video":{"modes":{"r2v":{"endpoint":"r","duration_type":"int",)"
      R"("audio":"none","references":"refs"}},"durations":[5],"default_duration":5,"ref_token":"i{n}",)"
      R"("start":true,"end":true,"sound":true,"references_need_start":true})";
  // With no modes at all there is nothing to take an endpoint from, so both stay empty and the
  // claimed Start is dropped.
  std::string bare =
      R"(,"media":"video","video":{"modes":{},"durations":[5],"default_duration":5,"ref_token":"i{n}","start":true})";
  auto rows = caps::read_catalogue("[" + row_text(video) + "," + row_text(bare) + "]");
  ASSERT_TRUE(rows) << rows.error().message;
  const auto& a = rows.value()[0];
  EXPECT_EQ(a.endpoint, "own");
  // The row names no edit endpoint, so it comes from the r2v mode, while "own" above is kept over
  // anything the modes would give.
  EXPECT_EQ(a.edit_endpoint, "r");
  // The text claims all four flags, but one r2v mode with "audio":"none" and no frame fields
  // supports none of them.
  EXPECT_FALSE(a.video->start || a.video->end || a.video->sound || a.video->references_need_start);
  const auto& b = rows.value()[1];
  EXPECT_EQ(b.endpoint, "");
  EXPECT_EQ(b.edit_endpoint, "");
  EXPECT_FALSE(b.video->start);
}

}  // namespace
