// Canvas records as the page reads them, and batches and cards as the page sends them.
#include <cmath>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/canvas/model.hpp"
#include "core/canvas/ops.hpp"

namespace {

namespace json = quorvella_base::json;
namespace model = quorvella_core::canvas::model;
namespace ops = quorvella_core::canvas::ops;

// Takes the value straight out of the result, so the text passed in has to be valid JSON.
json::value parse(const std::string& text) { return json::parse_strict(text).value(); }

// Answers "read N" for a batch of N ops, or the error text, so accepted and refused input can
// share one table and be compared as strings.
std::string ops_message(const std::string& args) {
  auto r = ops::from_args(parse(args).as_object());
  return r ? "read " + std::to_string(r.value().size()) : r.error().message;
}

// Uses the same two forms of answer as ops_message, here for the cards of restore_cards.
std::string cards_message(const std::string& args) {
  auto r = model::restore_cards(parse(args).as_object());
  return r ? "read " + std::to_string(r.value().size()) : r.error().message;
}

// Whole messages are compared, so changing a word, a quote or the order of the listed names breaks
// a case.
TEST(CanvasOpsReader, EveryWayABatchFailsToRead) {
  // The two lists differ by id and kind: an update names its node outside the set and can't change
  // the kind. approval and canvas_id are in neither list, and such a key is refused even when its
  // value is null.
  const std::string node_keys =
      "one of `id`, `kind`, `parent_id`, `image_id`, `x`, `y`, `w`, `h`, `z`, `name`, `folded`, `data`";
  const std::string patch_keys = "one of `parent_id`, `image_id`, `x`, `y`, `w`, `h`, `z`, `name`, `folded`, `data`";
  // A missing ops key, a null and an empty list give three different results, the last being a
  // valid batch of zero. Names match exactly, so Create, note-create and a kind with a leading
  // space are refused. Extra keys pass on the op itself and inside a new note, as the last case
  // shows, but not inside a node or its patch.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "command canvas_apply missing required key ops"},
      {R"({"ops":null})", "invalid type: null, expected a sequence"},
      {R"({"ops":{}})", "invalid type: a map, expected a sequence"},
      {R"({"ops":[]})", "read 0"},
      {R"({"ops":["x"]})", R"(invalid type: string "x", expected internally tagged enum CanvasOp)"},
      {R"({"ops":[3]})", "invalid type: integer `3`, expected internally tagged enum CanvasOp"},
      {R"({"ops":[{}]})", "missing field `op`"},
      {R"({"ops":[{"op":1}]})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"ops":[{"op":"Create"}]})",
       "unknown variant `Create`, expected one of `create`, `update`, `delete`, `note_create`, `note_update`, "
       "`note_delete`"},
      {R"({"ops":[{"op":"note-create"}]})",
       "unknown variant `note-create`, expected one of `create`, `update`, `delete`, `note_create`, `note_update`, "
       "`note_delete`"},
      {R"({"ops":[{"op":"create"}]})", "missing field `node`"},
      {R"({"ops":[{"op":"update","id":"a"}]})", "missing field `set`"},
      {R"({"ops":[{"op":"delete"}]})", "missing field `id`"},
      {R"({"ops":[{"op":"note_create"}]})", "missing field `note`"},
      {R"({"ops":[{"op":"create","node":[]}]})", "invalid type: a sequence, expected struct NewNode"},
      {R"({"ops":[{"op":"update","id":"a","set":1}]})", "invalid type: integer `1`, expected struct NodePatch"},
      {R"({"ops":[{"op":"note_create","note":null}]})", "invalid type: null, expected struct NewNote"},
      {R"({"ops":[{"op":"note_update","id":"a","set":"x"}]})", R"(invalid type: string "x", expected struct NotePatch)"},
      {R"({"ops":[{"op":"create","node":{"kind":"card"}}]})", "missing field `id`"},
      {R"({"ops":[{"op":"create","node":{"id":"a"}}]})", "missing field `kind`"},
      {R"({"ops":[{"op":"create","node":{"id":"a","kind":"group","approval":null}}]})",
       "unknown field `approval`, expected " + node_keys},
      {R"({"ops":[{"op":"create","node":{"id":"a","kind":"group","canvas_id":"c"}}]})",
       "unknown field `canvas_id`, expected " + node_keys},
      {R"({"ops":[{"op":"update","id":"a","set":{"kind":"card"}}]})", "unknown field `kind`, expected " + patch_keys},
      {R"({"ops":[{"op":"create","node":{"id":"a","kind":"Group"}}]})",
       "unknown variant `Group`, expected one of `card`, `group`, `shots`, `shot`"},
      {R"({"ops":[{"op":"create","node":{"id":"a","kind":" card"}}]})",
       "unknown variant ` card`, expected one of `card`, `group`, `shots`, `shot`"},
      {R"({"ops":[{"op":"create","node":{"id":"a","kind":1}}]})", "invalid type: integer `1`, expected string or map"},
      {R"({"ops":[{"op":"delete","id":7}]})", "invalid type: integer `7`, expected a string"},
      {R"({"ops":[{"op":"create","node":{"id":"a","kind":"card","x":"1"}}]})",
       R"(invalid type: string "1", expected f64)"},
      {R"({"ops":[{"op":"update","id":"a","set":{"folded":1}}]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"ops":[{"op":"note_update","id":"a","set":{"done":"yes"}}]})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"ops":[{"op":"note_create","note":{"id":"n","y":0,"text":"t"}}]})", "missing field `x`"},
      // The third element failing fails the batch.
      {R"({"ops":[{"op":"delete","id":"a"},{"op":"delete","id":"b"},{"op":"delete"}]})", "missing field `id`"},
      {R"({"ops":[{"op":"delete","id":"a","set":{},"node":1},{"op":"note_create","note":{"id":"n","x":1,"y":2,"text":"t","page_flag":true}}]})",
       "read 2"},
  };
  // The args are printed on failure, because every case runs through this one line.
  for (const auto& [args, want] : cases) EXPECT_EQ(ops_message(args), want) << args;
}

TEST(CanvasOpsReader, ReadsDefaultsAndTheThreeStatesOfAField) {
  // ops::read takes the list itself, without the object and ops key that from_args expects around
  // it.
  auto batch = ops::read(parse(R"([{"op":"create","node":{"id":"g","kind":"group"}},
    {"op":"update","id":"c","set":{"parent_id":null,"name":"n","data":null,"x":10}},
    {"op":"update","id":"c","set":{}},
    {"op":"note_update","id":"n","set":{"node_id":null,"text":null,"done":false}}])"))
                   .value();
  const auto& g = std::get<ops::Create>(batch[0]).node;
  EXPECT_EQ(g.kind, model::NodeKind::group);
  // A node sent with just id and kind is complete: links, name and folded stay empty, the numbers
  // are 0 and data is an empty object.
  EXPECT_FALSE(g.parent_id || g.image_id || g.name || g.folded);
  EXPECT_EQ(g.x + g.y + g.w + g.h + g.z, 0);
  EXPECT_EQ(json::write(g.data), "{}");
  const auto& set = std::get<ops::Update>(batch[1]).set;
  // The change has two layers, an outer one for whether the key was sent and an inner one for its
  // value. A sent null is a present change holding nothing, so it differs from a key left out. The
  // assert guards the dereference below.
  ASSERT_TRUE(set.parent_id);
  EXPECT_FALSE(*set.parent_id);
  EXPECT_EQ(set.name, ops::Change(std::string("n")));
  // For data a null reads the same as a missing key; text in the note patch behaves alike.
  EXPECT_FALSE(set.data);
  EXPECT_EQ(set.x, 10.0);
  // An empty set is valid and carries no change.
  const auto& empty = std::get<ops::Update>(batch[2]).set;
  EXPECT_FALSE(empty.parent_id || empty.image_id || empty.name || empty.x || empty.data);
  const auto& note = std::get<ops::NoteUpdate>(batch[3]).set;
  ASSERT_TRUE(note.node_id);
  EXPECT_FALSE(*note.node_id);
  EXPECT_FALSE(note.image_id);
  EXPECT_FALSE(note.text);
  // False is a sent value. An empty optional would not equal false, so this also shows that done
  // was read.
  EXPECT_EQ(note.done, false);
  // A create carries its id inside the node and a note_update beside op; id_of finds both.
  EXPECT_EQ(ops::id_of(batch[0]), "g");
  EXPECT_EQ(ops::id_of(batch[3]), "n");
}

TEST(RestoreCardsReader, EveryWayTheCardsFailToRead) {
  // Members without the surrounding braces, so that a case can append keys of its own. parent_id,
  // image_id, name and approval are left out, and the card still reads.
  const std::string full =
      R"("id":"a","canvas_id":"c","kind":"card","x":10,"y":0,"w":1,"h":1,"z":0,"folded":false,"data":{"b":1,"a":2})";
  // A wrong type wins over missing keys: an id of 1 is reported as an integer although canvas_id
  // is missing too, and x as true is reported although y is absent. Unknown keys such as page_flag
  // are skipped here, whereas a node in a batch refuses them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "command restore_cards missing required key cards"},
      {R"({"cards":{}})", "invalid type: a map, expected a sequence"},
      {R"({"cards":[1]})", "invalid type: integer `1`, expected struct CanvasNode"},
      {R"({"cards":[{"canvas_id":"c"}]})", "missing field `id`"},
      {R"({"cards":[{"id":"a","canvas_id":"c","kind":"card","x":0,"y":0,"w":0,"h":0,"z":0,"folded":false}]})",
       "missing field `data`"},
      {R"({"cards":[{"id":"a","canvas_id":"c","kind":"Card","x":0,"y":0,"w":0,"h":0,"z":0,"folded":false,"data":{}}]})",
       "unknown variant `Card`, expected one of `card`, `group`, `shots`, `shot`"},
      {R"({"cards":[{"id":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"cards":[{"id":"a","canvas_id":"c","kind":"card","x":true}]})", "invalid type: boolean `true`, expected f64"},
      {R"({"cards":[{"id":"a","canvas_id":"c","kind":"card","x":0,"y":0,"w":0,"h":0,"z":0,"folded":0}]})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"cards":[{"id":"a","canvas_id":"c","kind":"card","x":0,"y":0,"w":0,"h":0,"z":0,"folded":false,"data":{},"image_id":5}]})",
       "invalid type: integer `5`, expected a string"},
      {"{\"cards\":[{" + full + ",\"approval\":{\"image_id\":\"i\"},\"page_flag\":1}]}", "read 1"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(cards_message(args), want) << args;

  // An approval sent with a card is not read, so even an empty object passes and the card comes
  // back without one.
  auto cards = model::restore_cards(parse("{\"cards\":[{" + full + ",\"approval\":{}}]}").as_object()).value();
  EXPECT_FALSE(cards[0].approval);
  EXPECT_EQ(cards[0].x, 10.0);
  // data is kept as text with its keys sorted, so b before a in the input turns into a before b.
  EXPECT_EQ(cards[0].data, R"({"a":2,"b":1})");
}

TEST(CanvasRecords, EachRecordIsWrittenWithEveryKeyInOrder) {
  // JSON has no NaN, so y must be written as null. Whole numbers keep a decimal, 3 becoming 3.0,
  // and data, held as text, is written as an object and not as a quoted string.
  model::CanvasNode card{"n1", "c1", model::NodeKind::card, std::nullopt, "i1", 1.5, NAN, 3, 4, 0, std::nullopt,
                         false, R"({"a":1,"b":[2]})", std::nullopt};
  EXPECT_EQ(json::write(model::to_json(card)),
            R"({"id":"n1","canvas_id":"c1","kind":"card","parent_id":null,"image_id":"i1","x":1.5,"y":null,"w":3.0,)"
            R"("h":4.0,"z":0.0,"name":null,"folded":false,"data":{"a":1,"b":[2]},"approval":null})");
  // Starts from card, so y has to be set again below or it would still hold NAN.
  model::CanvasNode shot = card;
  shot.kind = model::NodeKind::shot;
  shot.image_id.reset();
  shot.y = 0;
  shot.data = "{}";
  // The approval has its own image id, which shows i1 while the node's image_id is null.
  shot.approval = model::Approval{"i1", std::nullopt, "", false, std::nullopt, "t"};
  EXPECT_EQ(json::write(model::to_json(shot)),
            R"({"id":"n1","canvas_id":"c1","kind":"shot","parent_id":null,"image_id":null,"x":1.5,"y":0.0,"w":3.0,)"
            R"("h":4.0,"z":0.0,"name":null,"folded":false,"data":{},"approval":{"image_id":"i1","by_id":null,"by":"",)"
            R"("mine":false,"photo_url":null,"at":"t"}})");

  model::Note reply;
  reply.id = "r";
  reply.canvas_id = "c1";
  reply.text = "hi";
  reply.author = "Ada";
  reply.created_at = reply.updated_at = "t";
  reply.parent_id = "n";
  // Copied while reply has no replies; the id and parent_id are then changed to make it the head
  // of the thread.
  model::Note note = reply;
  note.id = "n";
  note.parent_id.reset();
  // A reply is written with the full set of note keys, including its own empty replies list and
  // unread flag.
  note.replies = {reply};
  EXPECT_EQ(json::write(model::to_json(note)),
            R"({"id":"n","canvas_id":"c1","node_id":null,"image_id":null,"x":0.0,"y":0.0,"text":"hi","author":"Ada",)"
            R"("author_id":null,"mine":false,"photo_url":null,"done_at":null,"created_at":"t","updated_at":"t",)"
            R"("parent_id":null,"replies":[{"id":"r","canvas_id":"c1","node_id":null,"image_id":null,"x":0.0,)"
            R"("y":0.0,"text":"hi","author":"Ada","author_id":null,"mine":false,"photo_url":null,"done_at":null,)"
            R"("created_at":"t","updated_at":"t","parent_id":"n","replies":[],"unread":false}],"unread":false})");

  // The expected text reuses the card's own writing, checked above, so this covers the window's
  // keys and their nesting.
  EXPECT_EQ(json::write(model::to_json(model::SceneWindow{"s", std::nullopt, {card}, 2})),
            R"({"scene_id":"s","canvas_id":null,"nodes":[)" + json::write(model::to_json(card)) +
                R"(],"inbox_count":2})");
  // A place on the film canvas has no scene, and both scene keys are still written, as null.
  EXPECT_EQ(json::write(model::to_json(model::Place{"c", std::nullopt, std::nullopt, "Film"})),
            R"({"canvas_id":"c","scene_id":null,"scene_code":null,"label":"Film"})");
  EXPECT_EQ(json::write(model::to_json(model::ImageUse{"i", {}, 3, {"Ada"}})),
            R"({"image_id":"i","places":[],"notes":3,"locked":["Ada"]})");
  model::ShotCover cover{"s", "1", {}};
  cover.image.id = "i";
  // The first 53 characters end right after the run_id key, enough to see the cover's keys and the
  // start of the nested picture without listing its other fields.
  EXPECT_EQ(json::write(model::to_json(cover)).substr(0, 53), R"({"shot_id":"s","label":"1","image":{"id":"i","run_id")");

  model::CanvasDoc doc;
  doc.id = "cnv_p";
  doc.project_id = "p";
  // c stands before b and has to stay so in the output: writing a document doesn't sort its state.
  doc.state = R"({"a":{"c":1,"b":2}})";
  // An empty list of windows is written as [], which is not the same as having no list.
  doc.scenes = std::vector<model::SceneWindow>{};
  EXPECT_EQ(json::write(model::to_json(doc)),
            R"({"id":"cnv_p","project_id":"p","scene_id":null,"revision":0,"state":{"a":{"c":1,"b":2}},"nodes":[],)"
            R"("notes":[],"inbox":[],"images":[],"scenes":[]})");
  // Without a list the key stays and holds null, which is how a scene's canvas differs from a film
  // canvas that has no scenes.
  doc.scenes.reset();
  EXPECT_NE(json::write(model::to_json(doc)).find(R"("scenes":null)"), std::string::npos);
}

}  // namespace
