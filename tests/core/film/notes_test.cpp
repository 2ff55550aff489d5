// The assistant's notes: on a picture, pinned to its centre on its scene's canvas (the film's for
// a picture outside a scene), or beside what lies on a scene's canvas; one note per call id.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/repo/assets.hpp"
#include "core/store/hash.hpp"
#include "tests/core/film/tools_fixture.hpp"

namespace {

namespace json = boost::json;
using quorvella_test::FilmTools;
using Events = std::vector<std::string>;

class FilmNotes : public FilmTools {
 protected:
  // "canvas's scene|image|x|y|author|text" of the note; a note on a picture has no canvas of its own.
  std::string note(const std::string& id) const {
    return q(fmt::format("SELECT IFNULL(c.scene_id, '-'), IFNULL(n.image_id, '-'), n.x, n.y, n.author, n.text "
                         "FROM notes n LEFT JOIN canvases c ON c.id = n.canvas_id WHERE n.id = '{}'",
                         id));
  }
  std::string notes() const { return q("SELECT count(*) FROM notes"); }
  // The scene of each canvas announced since the last look ("-" for the film's own canvas, "*"
  // for all of the film's), in order.
  std::vector<std::string> canvases_told() {
    std::vector<std::string> out;
    while (auto r = rx.try_recv()) {
      auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*r);
      if (!e) continue;
      auto* c = std::get_if<quorvella_core::hub::events::CanvasChanged>(&e->variant());
      if (!c) continue;
      if (c->canvas_id) {
        EXPECT_EQ(c->origin, "assistant");
      }
      out.push_back(c->canvas_id ? q(fmt::format("SELECT IFNULL(scene_id, '-') FROM canvases WHERE id = '{}'",
                                                 *c->canvas_id))
                                 : "*");
    }
    return out;
  }
};

TEST_F(FilmNotes, ItsArgumentsAreCheckedBeforeAnythingIsRead) {
  for (const char* bad : {"null", R"({"text": "  ", "scene_code": "S01"})", R"({"text": 3, "scene_code": "S01"})"}) {
    EXPECT_EQ(refused("add_note", js(bad), std::string("bad") + bad), "rejected: pass text") << bad;
  }
  for (const char* bad : {R"({"text": "x"})", R"({"text": "x", "image_id": "", "scene_code": ""})",
                          R"({"text": "x", "image_id": "img_1", "scene_code": "S01"})",
                          R"({"text": "x", "image_id": 5, "scene_code": null})"}) {
    EXPECT_EQ(refused("add_note", js(bad), std::string("bad") + bad), "rejected: pass image_id or scene_code, one of them")
        << bad;
  }
  const std::string unknown = refused("add_note", js(R"({"text": "x", "scene_code": "S77"})"), "s77");
  EXPECT_NE(unknown.find("No scene called S77"), std::string::npos) << unknown;
  EXPECT_NE(refused("add_note", js(R"({"text": "x", "image_id": "img_nowhere"})"), "nowhere"), "ok");
  EXPECT_EQ(notes(), "0");
}

TEST_F(FilmNotes, APictureCarriesItsNoteOnItsScenesCanvasOrTheFilmsOutsideAScene) {
  const std::string in_scene = image(f.id, run(f.id, f.s01), f.s01);
  events();
  auto out = call("add_note", js(fmt::format(R"({{"text": " Too dark ", "image_id": "{}", "scene_code": ""}})", in_scene)),
                  std::string("call-a"));
  ASSERT_TRUE(out) << out.error().to_string();
  const std::string id = "note_" + quorvella_core::store::hash("call-a").substr(0, 32);
  EXPECT_EQ(out.value(), js(fmt::format(R"({{"kind": "json", "value": {{"note_id": "{}", "ok": true, "on": "image {}"}}}})",
                                        id, in_scene)));
  EXPECT_EQ(note(id), fmt::format("-|{}|0.5|0.5|Assistant|Too dark", in_scene));
  EXPECT_EQ(canvases_told(), (std::vector<std::string>{f.s01, "*"}));

  // A picture in a character's folder: the film's canvas, still pinned to the picture.
  const std::string mira = quorvella_core::repo::assets::create_asset(db(), f.id, f.characters, "Mira").value();
  const std::string in_asset = image(f.id, run(f.id, mira), mira);
  auto pinned = call("add_note", js(fmt::format(R"({{"text": "Keep", "image_id": "{}"}})", in_asset)), std::string("b"));
  ASSERT_TRUE(pinned) << pinned.error().to_string();
  const std::string pinned_id = std::string(pinned.value().at("value").at("note_id").as_string());
  EXPECT_EQ(note(pinned_id), fmt::format("-|{}|0.5|0.5|Assistant|Keep", in_asset));
  EXPECT_EQ(canvases_told(), (std::vector<std::string>{"-", "*"}));
}

TEST_F(FilmNotes, ASceneNoteGoesBesideWhatIsOnTheCanvas) {
  const std::string img = image(f.id, run(f.id, f.s01), f.s01);
  const std::string node = card(canvas(f.id, f.s01), img);
  sql(fmt::format("UPDATE canvas_nodes SET x = 100, y = 20, w = 200 WHERE id = '{}'", node));
  events();
  auto out = call("add_note", js(R"({"text": "Start here", "image_id": "", "scene_code": "s01"})"), std::string("c"));
  ASSERT_TRUE(out) << out.error().to_string();
  const json::value& v = out.value().at("value");
  EXPECT_EQ(v.at("on"), "S01's canvas");
  const std::string id = std::string(v.at("note_id").as_string());
  EXPECT_EQ(note(id), fmt::format("{}|-|{}|20.0|Assistant|Start here", f.s01,
                                  q(fmt::format("SELECT x FROM notes WHERE id = '{}'", id))));
  // Clear of the card: past its right edge by the gap, level with its top.
  EXPECT_GE(std::stod(q(fmt::format("SELECT x FROM notes WHERE id = '{}'", id))), 100 + 200 + 48);
  EXPECT_EQ(canvases_told(), std::vector<std::string>{f.s01});
}

TEST_F(FilmNotes, OneCallIdWritesOneNoteAndCallsWithoutOneWriteTheirOwn) {
  const json::value args = js(R"({"text": "Again?", "scene_code": "S01"})");
  auto first = call("add_note", args, std::string("call-x"));
  ASSERT_TRUE(first) << first.error().to_string();
  // Cut off after its note was written, the call finds it and moves nothing.
  auto replay = surface->add_note(f.id, args, std::string("call-x"));
  ASSERT_TRUE(replay) << replay.error().to_string();
  EXPECT_EQ(replay.value().at("value"),
            (json::object{{"note_id", first.value().at("value").at("note_id")}, {"ok", true}}));
  EXPECT_EQ(notes(), "1");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(call("add_note", args));
  EXPECT_EQ(notes(), "3");
  EXPECT_EQ(q("SELECT count(DISTINCT id) FROM notes WHERE id LIKE 'note\\_%' ESCAPE '\\' AND length(id) = 37"), "3");
}

}  // namespace
