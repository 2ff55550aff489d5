// The assistant's side of a canvas: scenes by code, canvas ids, the free spot and the digest.
#include <atomic>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/canvas/summary.hpp"
#include "core/db/db.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/repo/fixture_canvas.hpp"

namespace {

namespace summary = quorvella_core::canvas::summary;
namespace model = quorvella_core::canvas::model;
using quorvella_test::at;
using quorvella_test::refusal;

class Digest : public quorvella_test::Records {
 protected:
  Digest() : f(film()), r(run(f.id, f.s01)) {}
  // Gives the scene's id or the refusal's text as one string, so a test can compare either outcome
  // with a single EXPECT_EQ.
  std::string found(const std::string& code) {
    auto s = summary::scene_by_code(db(), f.id, code);
    return s ? s.value().id : refusal(s.error());
  }
  // The digest as written, with picture ids replaced by the fixture's names.
  std::string digest(const std::optional<std::string>& code) {
    auto v = summary::summary(db(), f.id, code);
    if (!v) return refusal(v.error());
    std::string text = quorvella_base::json::write(v.value());
    // Every digest a test asks for also passes this check, so a key added out of byte order fails
    // here even where the expected text was changed to match.
    EXPECT_EQ(text, quorvella_base::json::sorted(v.value())) << "keys out of byte order";
    for (const auto& [id, name] : names) {
      // Searching for the id with its closing quote matches it only at the end of a JSON string,
      // which covers both a bare id and "image <id>". The quote is not part of what is replaced,
      // so the text stays valid JSON.
      for (std::size_t at = 0; (at = text.find(id + "\"", at)) != std::string::npos;) text.replace(at, id.size(), name);
    }
    return text;
  }
  void set(const std::string& node, const std::string& column, const std::string& value) {
    sql(fmt::format("UPDATE canvas_nodes SET {} = '{}' WHERE id = '{}'", column, value, node));
  }
  // Picture ids come from the fixture, so each is paired with a short name here. A picture made by
  // calling image() directly would show its raw id in the digest.
  std::string picture(const std::string& name) {
    const std::string id = image(f.id, r, f.s01);
    names.emplace_back(id, name);
    return id;
  }
  quorvella_test::Film f;
  std::string r;
  std::vector<std::pair<std::string, std::string>> names;
};

TEST_F(Digest, ScenesAreFoundByTrimmedCodeFoldingAsciiCaseOnly) {
  // Two live codes that differ only in case, which the code index would refuse: the first wins.
  sql("DROP INDEX scenes_code");
  const std::string s02 = folder(f.id, "scene", "s02", std::nullopt, 1);
  folder(f.id, "scene", "S02", std::nullopt, 2);
  const std::string accented = folder(f.id, "scene", "é1", std::nullopt, 3);
  folder(f.id, "asset", "Ada", f.characters);
  EXPECT_EQ(found("  S01\t"), f.s01);
  // The scene coded s02 wins over the one coded exactly S02, because it comes first in scene
  // order. An exact match gets no preference.
  EXPECT_EQ(found("S02"), s02);
  EXPECT_EQ(found("é1"), accented);
  // É is outside ASCII and is not folded, so it does not match é1. The refusal repeats the code
  // trimmed but otherwise as typed, and lists the live scenes in order. The asset Ada is not among
  // them, and asking for it is refused in the same way.
  EXPECT_EQ(found(" É1 "), "No scene called É1. Scenes: S01, s02, S02, é1");
  EXPECT_EQ(found("Ada"), "No scene called Ada. Scenes: S01, s02, S02, é1");
  const quorvella_test::Film bare = film("Bare");
  // The film's only scene is deleted, so the list after "Scenes: " is empty. f still has a live
  // S01, which must not be found through another film.
  mark_deleted(bare.s01);
  auto none = summary::scene_by_code(db(), bare.id, "S01");
  ASSERT_FALSE(none);
  EXPECT_EQ(refusal(none.error()), "No scene called S01. Scenes: ");
  // A failed look-up reads no canvas.
  EXPECT_EQ(digest("S09"), "No scene called S09. Scenes: S01, s02, S02, é1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM canvases"), "0");
}

TEST_F(Digest, CanvasIdMakesTheCanvasOnce) {
  auto first = summary::canvas_id(db(), f.id, f.s01);
  ASSERT_TRUE(first) << first.error().to_string();
  // The id is built from the scene's id, so it is known in advance, and asking again gives the
  // same canvas instead of a second one.
  EXPECT_EQ(first.value(), "cnv_" + f.s01);
  EXPECT_EQ(summary::canvas_id(db(), f.id, f.s01).value(), first.value());
  const std::string film_cnv = canvas(f.id);
  EXPECT_EQ(summary::canvas_id(db(), f.id, std::nullopt).value(), film_cnv);
  // One canvas for the scene and one for the film. The film's existed before canvas_id was asked
  // for it, and was returned rather than made again.
  EXPECT_EQ(q("SELECT COUNT(*) FROM canvases"), "2");
  const std::string asset = folder(f.id, "asset", "Ada", f.characters);
  auto variant = summary::canvas_id(db(), f.id, folder(f.id, "variant", "A", asset));
  ASSERT_FALSE(variant);
  EXPECT_EQ(refusal(variant.error()), "A variant's canvas is its character's");
}

TEST_F(Digest, FreeSpotIsRightOfEverythingLevelWithTheTop) {
  // Every node gets w = 500, so that a spot worked out from the stored width of a card would be
  // seen: the card at x 100 gives 356, which is less than 100 + 500.
  auto node = [](std::string id, model::NodeKind kind, double x, double y, std::optional<std::string> parent = {},
                 std::optional<std::string> image = {}) {
    model::CanvasNode n;
    n.id = std::move(id);
    n.kind = kind;
    n.x = x;
    n.y = y;
    n.w = 500;
    n.parent_id = std::move(parent);
    n.image_id = std::move(image);
    return n;
  };
  auto spot = [](const model::CanvasDoc& d) {
    auto [x, y] = summary::free_spot(d);
    return fmt::format("({}, {})", x, y);
  };
  model::CanvasDoc doc;
  // With nothing to stand beside, the spot is the origin.
  EXPECT_EQ(spot(doc), "(0, 0)");
  quorvella_core::models::Image shown;
  shown.id = "p";
  doc.images.push_back(shown);
  doc.nodes.push_back(node("c", model::NodeKind::card, 100, 50, {}, "p"));
  // A card of a hidden picture, and notes on a node or a picture, don't count.
  doc.nodes.push_back(node("h", model::NodeKind::card, 5000, -900, {}, "hidden"));
  model::Note on_node;
  on_node.canvas_id = "cnv";
  on_node.node_id = "c";
  on_node.x = 9000;
  on_node.y = -900;
  model::Note on_picture;
  on_picture.image_id = "p";
  on_picture.x = 9000;
  doc.notes = {on_node, on_picture};
  EXPECT_EQ(spot(doc), "(356, 50)");

  model::CanvasDoc strip;
  strip.nodes.push_back(node("S", model::NodeKind::shots, 0, 0));
  for (const char* id : {"s1", "s2", "s3"}) strip.nodes.push_back(node(id, model::NodeKind::shot, 0, 0, "S"));
  model::Note free;
  free.canvas_id = "cnv";
  free.x = 700;
  free.y = -20;
  // This note has a canvas but no node or picture, so it does count. It lies above the strip, at
  // -20 against 0, and so sets the y of the answer.
  strip.notes.push_back(free);
  EXPECT_EQ(spot(strip), "(988, -20)");
}

TEST_F(Digest, BothFormsOverOneFilm) {
  sql(fmt::format("UPDATE scenes SET title = 'Opening' WHERE id = '{}'", f.s01));
  folder(f.id, "scene", "S02", std::nullopt, 1);
  const std::string c01 = canvas(f.id, f.s01);
  const std::string film_cnv = canvas(f.id);
  const std::string p1 = picture("P1");
  const std::string p2 = picture("P2");
  const std::string p3 = picture("P3");
  const std::string p4 = picture("P4");
  const std::string p5 = picture("P5");
  const std::string p6 = picture("P6");
  const std::string hidden = picture("HID");
  const std::string waiting = picture("WAIT");
  hide("images", hidden);
  // The only liked picture, and the only one apart from the hidden one that no visible card shows.
  // It is the 1 under "inbox" in both forms.
  sql(fmt::format("UPDATE images SET liked = 1, liked_at = 'a' WHERE id = '{}'", waiting));

  using quorvella_test::node;
  node(*this, "strip", c01, {.kind = "shots", .z = 1});
  // A duration in milliseconds: 2500 becomes 2.5 seconds. sh2 has none and counts as 3.0, which
  // makes the scene's total 5.5.
  node(*this, "sh1", c01, {.kind = "shot", .parent = "strip", .z = 1, .data = R"({"duration":2500})"});
  // Its only card shows the hidden picture, so the shot has no options and no cover, and the film
  // form counts it in "empty_shots".
  node(*this, "sh2", c01, {.kind = "shot", .parent = "strip", .z = 2});
  set("sh2", "name", " Close ");
  set(card(c01, p1), "parent_id", "sh1");
  set(card(c01, hidden), "parent_id", "sh2");
  node(*this, "g", c01, {.z = 2});
  set("g", "name", "Props");
  // Left without a name, so the digest calls it Group. The scene form nests it inside Props with
  // its own card. The film form lists only Props and counts 1 card, so P3 in the inner group is
  // not added.
  node(*this, "inner", c01, {.parent = "g"});
  set(card(c01, p2), "parent_id", "g");
  set(card(c01, p3), "parent_id", "inner");
  card(c01, p4, 3);
  // The same picture on a second card. Cards are listed, not distinct pictures, so P4 appears
  // twice and the film form counts 2 loose cards. The hidden picture's loose card is left out of
  // both.
  card(c01, p4, 4);
  card(c01, hidden, 5);

  node(*this, "board", film_cnv);
  set("board", "name", "Board");
  set(card(film_cnv, p5), "parent_id", "board");
  card(film_cnv, p6, 1);

  using quorvella_test::note;
  note(*this, "free", f.id, {.canvas = c01, .text = "free", .created_at = at(1)});
  // Done notes, replies and notes on a hidden picture are all left out, so only free and on_p4
  // make up the 2 open notes of S01.
  note(*this, "done", f.id, {.canvas = c01, .text = "done", .done_at = "d"});
  note(*this, "reply", f.id, {.canvas = c01, .text = "reply", .parent = "free"});
  note(*this, "on_p4", f.id, {.image = p4, .text = "on p4", .created_at = at(2)});
  note(*this, "on_hidden", f.id, {.image = hidden, .text = "hidden"});
  note(*this, "film", f.id, {.canvas = film_cnv, .node = "board", .text = "film note"});

  EXPECT_EQ(digest("  s01 "),
            R"({"groups":[{"cards":["P2"],"groups":[{"cards":["P3"],"name":"Group"}],"name":"Props"}],"inbox":1,)"
            R"("loose_cards":["P4","P4"],"notes":[{"author":"Ada","on":"canvas","text":"free"},)"
            R"({"author":"Ada","on":"image P4","text":"on p4"}],"scene":"S01","seconds":5.5,)"
            R"("shots":[{"cover":"P1","name":null,"options":1,"seconds":2.5,"shot":1},)"
            R"({"cover":null,"name":"Close","options":0,"seconds":3.0,"shot":2}],"title":"Opening"})");

  // The window's pictures are the film document's, so its notes on P4 are in "notes" too.
  const std::string film_form =
      R"({"film":{"groups":[{"cards":["P5"],"name":"Board"}],"loose_cards":["P6"],)"
      R"("notes":[{"author":"Ada","on":"group Board","text":"film note"},)"
      R"({"author":"Ada","on":"image P4","text":"on p4"}]},)"
      R"("scenes":[{"covers":["P1",null],"empty_shots":1,"groups":[{"cards":1,"name":"Props"}],"inbox":1,)"
      R"("loose_cards":2,"open_notes":2,"scene":"S01","seconds":5.5,"shot_seconds":[2.5,3.0],"shots":2,)"
      R"("title":"Opening"},)"
      R"({"covers":[],"empty_shots":0,"groups":[],"inbox":0,"loose_cards":0,"open_notes":0,"scene":"S02",)"
      R"("seconds":0.0,"shot_seconds":[],"shots":0,"title":""}]})";
  EXPECT_EQ(digest(std::nullopt), film_form);
  // A code that is blank once trimmed means no code, so it gives the film form and not a refusal
  // about an unknown scene.
  EXPECT_EQ(digest(" \t "), film_form);
}

TEST_F(Digest, AFilmWithoutScenesHasNoWindows) {
  mark_deleted(f.s01);
  // f.s01 was the only scene. The film part keeps its three keys with empty arrays, so a reader of
  // the digest need not check whether they are there.
  EXPECT_EQ(digest(std::nullopt), R"({"film":{"groups":[],"loose_cards":[],"notes":[]},"scenes":[]})");
}

// Notes keep arriving on a picture both the film canvas and a window show: the window's count
// always matches the notes the same digest lists, since both come from one hold of the writer.
TEST_F(Digest, CountsAndListsComeFromOneState) {
  const std::string c01 = canvas(f.id, f.s01);
  const std::string film_cnv = canvas(f.id);
  const std::string p = picture("P");
  // The picture has a card on both canvases, so each new note on it must raise the scene's
  // open_notes and the film's list of notes together. Reading the two at different moments would
  // let a note land in between and make them differ.
  card(c01, p);
  card(film_cnv, p);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
      // The growing number gives each note its own id for as long as the loop runs.
      for (int i = 0; !stop; ++i) {
        quorvella_test::note(*this, fmt::format("n{}", i), f.id, {.image = p});
      }
    });
  });
  for (int round = 0; round < 60; ++round) {
    auto v = summary::summary(db(), f.id, std::nullopt);
    ASSERT_TRUE(v) << v.error().to_string();
    const auto& o = v.value().as_object();
    // size() is unsigned while as_int64 gives a signed number, so the cast lets the two be
    // compared without mixing signs.
    const auto listed = static_cast<std::int64_t>(o.at("film").at("notes").as_array().size());
    EXPECT_EQ(o.at("scenes").at(0).at("open_notes").as_int64(), listed);
  }
  // The thread uses stop and p by reference, so it has to be told to end and then joined before
  // they go out of scope.
  stop = true;
  writer.join();
}

}  // namespace
