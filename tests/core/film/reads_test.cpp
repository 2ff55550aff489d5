// The read tools the dispatcher answers itself.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/json.hpp"
#include "core/repo/assets.hpp"
#include "tests/core/film/tools_fixture.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace json = boost::json;
using quorvella_test::FilmTools;

// Calls the read tools through the fixture's call() and checks the answer envelope as well as its
// content: structured answers sit under "value", prose under "text" with kind "text", and pictures
// come as a list of blocks. value() and text() unwrap the first two and throw when a call is
// refused, so a test that goes through them ends with the tool's own error. picture() puts a real
// file behind an image row for the tool that has to open one. Refusals are checked as strings
// through refused().
class FilmReads : public FilmTools {
 protected:
  json::value value(const std::string& tool, const json::value& args) {
    auto out = call(tool, args);
    if (!out) throw std::runtime_error(out.error().to_string());
    return out.value().at("value");
  }
  std::string text(const std::string& tool, const json::value& args) {
    auto out = call(tool, args);
    if (!out) throw std::runtime_error(out.error().to_string());
    EXPECT_EQ(out.value().at("kind"), "text");
    EXPECT_EQ(out.value().at("is_error"), false);
    return std::string(out.value().at("text").as_string());
  }
  // A picture of the film whose file is a real PNG of 16 × 12.
  std::string picture(const std::string& run_id) {
    // The row comes first because the file has to go where images_here says this image lives; the
    // folder may not exist yet, and an ofstream doesn't create one.
    const std::string id = image(f.id, run_id, f.s01);
    const std::filesystem::path path = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", id));
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a tool opens it.
    std::ofstream(path, std::ios::binary)
        << quorvella_test::saved(vips::VImage::black(16, 12, vips::VImage::option()->set("bands", 3)), ".png");
    return id;
  }
};

TEST_F(FilmReads, ListRunsClampsItsLimitAndWritesEachRecord) {
  // 25 runs with one image each, more than the cap of 20, so the largest answer below is cut by
  // the limit and not by a lack of runs. The times rise from at(10) to at(34), which makes the
  // last one the newest.
  for (int i = 0; i < 25; ++i) image(f.id, run(f.id, f.s01, "done", quorvella_test::at(10 + i)), f.s01);
  struct Case {
    const char* args;
    std::size_t runs;
  };
  // Whole numbers are clamped to 1..20: 0 and -5 give 1, 500 gives 20. What isn't a whole number,
  // such as 1.5 or "3", gives the default of 10, and so does 18446744073709551615, which overflows
  // a signed 64-bit integer: it isn't clamped to 20.
  for (const Case& c : std::vector<Case>{{"null", 10},
                                          {R"({"limit": 0})", 1},
                                          {R"({"limit": -5})", 1},
                                          {R"({"limit": 1.5})", 10},
                                          {R"({"limit": "3"})", 10},
                                          {R"({"limit": 1})", 1},
                                          {R"({"limit": 500})", 20},
                                          {R"({"limit": 18446744073709551615})", 10}}) {
    EXPECT_EQ(value("list_runs", js(c.args)).as_array().size(), c.runs) << c.args;
  }
  // The newest run: a model gone from the catalogue has no resolution; absent values are null.
  const json::value newest = value("list_runs", js(R"({"limit": 1})")).at(0);
  const std::string id(newest.at("run_id").as_string());
  // Compared as written text, so the order of the keys and the explicit nulls are pinned too,
  // which comparing JSON values would not do for the order.
  EXPECT_EQ(quorvella_base::json::write(newest),
            fmt::format(R"({{"aspect":"16:9","count":1,"created_at":"{}","est_cost_usd":null,"images":[{{"image_id":"{}","liked":false}}],"model_id":"m","note":null,"prompt":"","references":[],"resolution":null,"run_id":"{}","status":"done"}})",
                        quorvella_test::at(34), q(fmt::format("SELECT id FROM images WHERE run_id = '{}'", id)), id));
  // Added pictures: neither status nor prompt.
  sql(fmt::format("UPDATE runs SET source = 'added', added_from = 'pasted' WHERE id = '{}'", id));
  // The update leaves created_at alone, so the same run is still the newest and its images must
  // come back unchanged.
  const json::value added = value("list_runs", js(R"({"limit": 1})")).at(0);
  EXPECT_EQ(quorvella_base::json::write(added),
            fmt::format(R"({{"added":true,"added_from":"pasted","created_at":"{}","images":{},"run_id":"{}"}})",
                        quorvella_test::at(34), quorvella_base::json::write(newest.at("images")), id));
}

TEST_F(FilmReads, ListRunsOfAFilmWithoutRunsIsEmpty) { EXPECT_EQ(value("list_runs", nullptr), json::array()); }

// Each picture takes two blocks, its label and then its data, so eight pictures make 16. A call
// with one bad entry is refused whole, even when the other ids are good.
TEST_F(FilmReads, ViewImagesShowsUpToEightAndNothingHalf) {
  const std::string r = run(f.id, f.s01);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(picture(r));
  json::array eight;
  for (const auto& id : ids) eight.emplace_back(id);
  auto out = call("view_images", json::object{{"image_ids", eight}});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value().at("kind"), "blocks");
  const json::array& content = out.value().at("content").as_array();
  ASSERT_EQ(content.size(), 16u);
  // idx is stored from 0 and shown from 1, so the query adds one to match the "#" in the label.
  const std::string idx = q(fmt::format("SELECT idx + 1 FROM images WHERE id = '{}'", ids[0]));
  // The raw string needs its own delimiter j because the text contains )" after the picture's
  // number, which would end a plain R"( literal early.
  EXPECT_EQ(content[0], js(fmt::format(R"j({{"text": "image_id {} (run {}, #{})", "type": "text"}})j", ids[0], r, idx)));
  // The file on disk is a PNG, yet the block is a JPEG: the tool converts the picture and doesn't
  // pass the file's bytes on.
  EXPECT_EQ(content[1].at("mimeType"), "image/jpeg");
  EXPECT_EQ(content[1].at("type"), "image");
  EXPECT_FALSE(content[1].at("data").as_string().empty());

  json::array nine = eight;
  // The ninth entry repeats the first id, so the limit counts entries and not distinct pictures.
  nine.emplace_back(ids[0]);
  struct Case {
    json::value args;
    std::string error;
  };
  // A lone string isn't taken as a list of one, and a single entry that isn't a string spoils the
  // list.
  for (const Case& c : std::vector<Case>{{json::object{{"image_ids", nine}}, "rejected: view at most 8 images per call"},
                                         {json::object{{"image_ids", ids[0]}}, "rejected: pass image_ids"},
                                         {js(R"({"image_ids": []})"), "rejected: pass image_ids"},
                                         {json::object{{"image_ids", json::array{ids[0], 7}}}, "rejected: pass image_ids"},
                                         {nullptr, "rejected: pass image_ids"}}) {
    EXPECT_EQ(refused("view_images", c.args), c.error);
  }
  // The known id comes first, so this also shows that a good picture before the unknown one isn't
  // sent.
  const std::string unknown = refused("view_images", json::object{{"image_ids", json::array{ids[0], "img_nope"}}});
  EXPECT_NE(unknown.find("image img_nope in this project"), std::string::npos) << unknown;
}

TEST_F(FilmReads, TheLibraryGroupsAssetsByKindAndScenesLeaveItOut) {
  auto mira = quorvella_core::repo::assets::create_asset(db(), f.id, f.characters, "Mira");
  ASSERT_TRUE(mira) << mira.error().to_string();
  const json::value library = value("list_assets", nullptr);
  EXPECT_EQ(library.at("note"), "A source with no locked_image_id can't be a reference yet; lock a frame for it first.");
  const json::array& kinds = library.at("kinds").as_array();
  // Kinds without assets are listed too, with an empty array, as kinds[1] shows.
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds[0].at("kind"), "Characters");
  EXPECT_EQ(kinds[0].at("folder_id"), json::value(f.characters));
  EXPECT_EQ(kinds[1].at("assets"), json::array());
  const json::value& asset = kinds[0].at("assets").at(0);
  EXPECT_EQ(asset.at("asset_id"), json::value(mira.value()));
  EXPECT_EQ(asset.at("name"), "Mira");
  EXPECT_EQ(asset.at("frames"), 0);
  const json::value& variant = asset.at("variants").at(0);
  // An asset created without variants still lists one, whose source is the asset's own id. Its
  // locked_image_id is null until a frame is locked.
  EXPECT_EQ(variant.at("source"), json::value("var:" + mira.value()));
  EXPECT_EQ(variant.at("locked_image_id"), nullptr);

  const json::value scenes = value("list_scenes", nullptr);
  // Asset folders are rows of the scenes table as well, told apart by kind, so Mira would show up
  // here if list_scenes didn't filter them out.
  EXPECT_EQ(scenes, js(fmt::format(R"([{{"code": "S01", "frames": 0, "scene_id": "{}", "title": ""}}])", f.s01)));

  // A film without asset kinds still carries the note.
  sql(fmt::format("DELETE FROM scenes WHERE project_id = '{}' AND kind <> 'scene'", f.id));
  const json::value bare = value("list_assets", nullptr);
  EXPECT_EQ(bare.at("kinds"), json::array());
  EXPECT_TRUE(bare.as_object().contains("note"));
}

// The steps on the context file build on each other: no project folder, a folder without the file,
// a file of blanks only, then real text. A missing folder reads as "unavailable", while a missing
// or blank file reads as "not written yet".
TEST_F(FilmReads, TheBriefOtherChatsAndTheCanvasAnswerInText) {
  EXPECT_EQ(text("get_project_context", nullptr), "The film context file is unavailable right now.");
  std::filesystem::create_directories(dir / f.id);
  EXPECT_EQ(text("get_project_context", nullptr), "No film context has been written for this project yet.");
  std::ofstream(dir / f.id / "context.md") << "\n  \n\t\n";
  EXPECT_EQ(text("get_project_context", nullptr), "No film context has been written for this project yet.");
  std::ofstream(dir / f.id / "context.md") << "\n# Brief\nA heist.\n";
  // Blanks decide only whether there is a brief; the text itself comes back untouched, with its
  // leading newline.
  EXPECT_EQ(text("get_project_context", nullptr), "\n# Brief\nA heist.\n");

  // Null arguments count as an empty query, which finds nothing and is answered in words, not
  // refused.
  EXPECT_EQ(text("search_chats", nullptr), "No other chat in this film mentions \"\".");
  EXPECT_EQ(text("search_chats", js(R"({"query": "vault"})")), "No other chat in this film mentions \"vault\".");
  say("user", "Where is the vault?", new_chat());
  say("user", "The vault is here", chat);  // the calling chat is left out
  const json::value hits = value("search_chats", js(R"({"query": "vault"})"));
  ASSERT_EQ(hits.as_array().size(), 1u);
  EXPECT_EQ(hits.at(0).at("text"), "Where is the vault?");

  const std::string canvas = text("read_canvas", nullptr);
  // The canvas comes as text, but that text must itself parse as a JSON object.
  EXPECT_TRUE(quorvella_base::json::parse_strict(canvas).value().is_object()) << canvas;

  const json::value generator = value("get_generator", nullptr);
  // Revision 0 is what a film reports before its generator has been changed.
  EXPECT_EQ(generator.at("revision"), 0);
  EXPECT_TRUE(generator.at("settings").is_object());
}

}  // namespace
