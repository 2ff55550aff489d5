// The library, picture, upload, document and Brief commands as the page calls them: their
// answers' shapes, their optional arguments, the raw byte commands' headers, unliking and putting
// cards back, and that every row they write is the person's.
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app/commands_media_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using quorvella_app::platform::Headers;
using quorvella_test::misfit;

// Parsed once and shared by the tests. misfit wants these keys exactly, so a field added to or
// dropped from an answer fails until the table follows. "history" and "assignee" are checked by
// type only; nothing looks inside them.
const json::value& shapes() {
  static const json::value s = json::parse(R"({
    "image": {"id": "string", "run_id": "string", "idx": "integer", "path": "string", "thumb_path": "string",
              "w": "integer", "h": "integer", "liked": "boolean", "liked_at": "string|null",
              "scene_id": "string|null", "created_at": "string"},
    "scene": {"id": "string", "project_id": "string", "code": "string", "title": "string", "kind": "string",
              "position": "integer", "parent_id": "string|null", "locked_image_id": "string|null",
              "image_count": "integer", "created_at": "string", "updated_at": "string", "assignee": "object|null"},
    "variant": {"id": "string", "name": "string", "label": "string", "image_id": "string|null",
                "thumb_path": "string|null", "path": "string|null", "run_id": "string|null", "liked": "boolean",
                "w": "integer|null", "h": "integer|null", "missing": "boolean", "image_count": "integer"},
    "upload": {"id": "string", "path": "string", "thumb_path": "string|null", "w": "integer|null",
               "h": "integer|null"},
    "file": {"id": "string", "project_id": "string", "name": "string", "kind": "string", "path": "string",
             "thumb_path": "string|null", "pages": "integer|null", "bytes": "integer", "has_text": "boolean",
             "in_project": "boolean", "upload_id": "string|null", "created_at": "string"},
    "brief": {"text": "string", "hash": "string|null", "editable": "boolean", "available": "boolean",
              "history": "array", "drafting": "boolean"}
  })");
  return s;
}

// Shapes that hold other shapes are put together here from the parsed table; other names are
// looked up in it, and at() throws for a name it lacks. An asset's "variants" is a one-element
// array, so an asset answered with no variants does not fit.
json::value shape(std::string_view name) {
  const auto& s = shapes().as_object();
  if (name == "asset") {
    return json::object{{"id", "string"},          {"project_id", "string"},
                        {"folder_id", "string"},   {"kind", "string"},
                        {"name", "string"},        {"variants", json::array{s.at("variant")}},
                        {"has_variants", "boolean"}, {"image_count", "integer"},
                        {"created_at", "string"}};
  }
  if (name == "liked") return json::object{{"image", s.at("image")}, {"removed", "array"}};
  if (name == "added") {
    return json::object{
        {"image", s.at("image")}, {"home", "string|null"}, {"from", "string|null"}, {"created_at", "string"}};
  }
  if (name == "ref") return json::object{{"image", s.at("image")}, {"label", "string|null"}, {"kind", "string"}};
  return s.at(name);
}

// Wraps a shape as the one element of an array, so the answer must be a list with at least one
// element. A case that uses it needs something in the film to list.
json::value list(std::string_view name) { return json::array{shape(name)}; }

// Boost.JSON objects keep the order their keys were parsed in, so this shows the order in the
// answer's text.
std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& [key, value] : v.as_object()) out.emplace_back(key);
  return out;
}

class Media : public quorvella_test::MediaCommands {
 protected:
  json::object of(json::object more = {}) {
    more["projectId"] = f.id;
    return more;
  }
  // The value of a call that must succeed.
  json::value ok(std::string_view name, const json::value& payload) {
    auto got = call(name, payload);
    // EXPECT, since ASSERT can't stand in a function that returns a value; after a failure the
    // test goes on to read the value.
    EXPECT_TRUE(got.ok) << name << ": " << got.text;
    return got.value();
  }
  // The rows and files of what adding makes, to see that a refused call stored nothing.
  std::string stored() const {
    // Puts row counts, files on disk and the film's dump in one text, so a stray file with no row
    // shows as well as a row with no file.
    std::size_t on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / f.id)) on_disk += e.is_regular_file() ? 1 : 0;
    return fmt::format("{} {} {}", q("SELECT count(*) FROM project_files"), q("SELECT count(*) FROM uploads"),
                       on_disk) +
           dump(f.id);
  }
};

// Runs 35 calls in a row against one film and compares each answer with its shape. A case is a
// function called just before its own call, because payloads read ids that earlier commands made;
// moving a case can break the ones after it.
TEST_F(Media, EveryCommandAnswersItsShape) {
  const std::string pic = png_file("a.png", 30);
  struct Case {
    std::string name;
    json::value payload;  // an object: the arguments; a string: the body of a byte call with "x-project"
    json::value shape;
  };
  json::value made_variant;
  json::value attachment;
  // In order: later rows use what earlier ones made.
  const std::vector<std::function<Case()>> cases = {
      [&] { return Case{"create_kind", of({{"name", "Creatures"}}), shape("scene")}; },
      [&] { return Case{"create_asset", of({{"kindFolderId", f.props}, {"name", "Lamp"}}), "string"}; },
      [&] { return Case{"create_variant", of({{"assetId", asset}, {"name", "Scarred"}}), "string"}; },
      [&] { return Case{"rename_asset", of({{"assetId", asset}, {"name", "Ada B"}}), "null"}; },
      [&] { return Case{"rename_variant", of({{"variantId", v1}, {"name", "Younger"}}), "null"}; },
      [&] { return Case{"reorder_variants", of({{"assetId", asset}, {"variantIds", json::array{}}}), "null"}; },
      [&] {
        made_variant = q(fmt::format("SELECT id FROM scenes WHERE parent_id = '{}' AND code = 'Scarred'", asset));
        return Case{"delete_variant", of({{"variantId", made_variant}}), "string"};
      },
      [&] {
        return Case{"mark_image", of({{"imageId", other}, {"folderId", f.locations}, {"name", "Pier"}}),
                    shape("asset")};
      },
      [&] { return Case{"replace_variant_image", of({{"variantId", v1}, {"imageId", liked}}), "null"}; },
      [&] { return Case{"unmark", of({{"variantId", v1}}), "null"}; },
      [&] { return Case{"list_assets", of(), list("asset")}; },
      [&] { return Case{"set_liked", of({{"imageId", other}, {"liked", true}}), shape("liked")}; },
      [&] { return Case{"restore_cards", of({{"imageId", other}, {"cards", json::array{}}}), "null"}; },
      [&] { return Case{"hide_images", of({{"imageIds", json::array{}}}), "null"}; },
      [&] { return Case{"unhide_images", of({{"imageIds", json::array{}}}), "null"}; },
      [&] { return Case{"move_images", of({{"imageIds", json::array{other}}, {"sceneId", s02}}), json::array{"string"}}; },
      [&] { return Case{"media_here", of({{"hash", "abc"}, {"size", "o"}}), "boolean"}; },
      [&] {
        return Case{"add_images", of({{"paths", json::array{pic}}, {"from", "computer"}}), list("image")};
      },
      [&] { return Case{"add_image_bytes", json::string(png(31)), list("image")}; },
      [&] {
        return Case{"add_upload", of({{"path", png_file("b.png", 32)}, {"purpose", "reference"}}), shape("upload")};
      },
      [&] { return Case{"add_upload_bytes", json::string(png(33)), shape("upload")}; },
      [&] { return Case{"list_uploads", of(), list("upload")}; },
      [&] { return Case{"list_added", of(), list("added")}; },
      [&] { return Case{"film_references", of(), list("ref")}; },
      [&] { return Case{"list_files", of(), list("file")}; },
      [&] {
        const fs::path text = dir / "more.md";
        quorvella_test::write_file(text, "# More");
        return Case{"add_files", of({{"paths", json::array{text.string()}}, {"inProject", true}}), list("file")};
      },
      [&] { return Case{"add_file_bytes", json::string("chat words"), shape("file")}; },
      [&] { return Case{"rename_file", of({{"fileId", doc}, {"name", "keeper.txt"}}), shape("file")}; },
      [&] {
        // The file sent by add_file_bytes has no x-in-project header, so it is the one stored with
        // in_project = 0; the fixture's document and more.md were added with true.
        attachment = q("SELECT id FROM project_files WHERE in_project = 0");
        return Case{"keep_file", of({{"fileId", attachment}}), "null"};
      },
      [&] { return Case{"delete_file", of({{"fileId", attachment}}), "null"}; },
      [&] { return Case{"open_file", of({{"fileId", doc}}), "null"}; },
      [&] { return Case{"get_brief", of(), shape("brief")}; },
      [&] { return Case{"save_brief", of({{"text", "A keeper and a storm."}}), shape("brief")}; },
      [&] {
        // A second save in the same case, so that undo_brief has an earlier text to go back to.
        ok("save_brief", of({{"text", "A keeper, a storm and a boat."}}));
        return Case{"undo_brief", of(), shape("brief")};
      },
      [&] { return Case{"draft_brief", of(), "null"}; },
  };
  ASSERT_EQ(cases.size(), 35u);
  for (const auto& make : cases) {
    const Case c = make();
    SCOPED_TRACE(c.name);
    // The payload's JSON type picks the route: a string goes as raw bytes with the film in a
    // header, an object as ordinary arguments. The same two headers serve all three byte commands.
    const auto got = c.payload.is_string()
                         ? call_bytes(c.name, Headers{{"x-project", f.id}, {"x-name", "dropped.txt"}},
                                      std::string(c.payload.get_string()))
                         : call(c.name, c.payload);
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(misfit(got.value(), c.shape), "") << got.text;
  }
  EXPECT_EQ(opener->opened().size(), 1u);
}

// misfit looks keys up by name and ignores their order, so the order is checked here on its own.
TEST_F(Media, ADocumentAnswersItsKeysInOrder) {
  const auto files = ok("list_files", of());
  ASSERT_FALSE(files.as_array().empty());
  EXPECT_EQ(keys_of(files.as_array()[0]),
            (std::vector<std::string>{"id", "project_id", "name", "kind", "path", "thumb_path", "pages", "bytes",
                                      "has_text", "in_project", "upload_id", "created_at"}));
}

// For variant and loadedHash, a missing key and an explicit null are both tried. For sceneId only
// null is sent here; the add_images case of EveryCommandAnswersItsShape leaves it out.
TEST_F(Media, OptionalArgumentsMissingOrNullAreNone) {
  // No variant, however it is said: the picture lands on the asset itself.
  const std::vector<json::value> no_variant = {json::value(), nullptr, "", "  "};
  for (std::size_t i = 0; i < no_variant.size(); ++i) {
    const std::string name = fmt::format("Prop {}", i);
    // A fresh picture and a new name each round, so no round meets an asset or picture marked by
    // the one before.
    const std::string pic = image(f.id, r, f.s01);
    json::object args = of({{"imageId", pic}, {"folderId", f.props}, {"name", name}});
    // Round 0 leaves the key out altogether; rounds 1 to 3 send null, an empty text and two
    // blanks.
    if (i > 0) args["variant"] = no_variant[i];
    const auto asset_view = ok("mark_image", args);
    EXPECT_FALSE(asset_view.at("has_variants").as_bool()) << i;
    EXPECT_EQ(asset_view.at("name").as_string(), name);
  }
  // The other side of the loop: a real name does make a variant, so the false above is not simply
  // what mark_image answers.
  const auto with_variant =
      ok("mark_image", of({{"imageId", image(f.id, r, f.s01)}, {"folderId", f.props}, {"name", "Oar"},
                           {"variant", "Broken"}}));
  EXPECT_TRUE(with_variant.at("has_variants").as_bool());

  const auto added = ok("add_images", of({{"sceneId", nullptr}, {"paths", json::array{png_file("c.png", 50)}},
                                          {"from", "computer"}}));
  EXPECT_TRUE(added.at(0).at("scene_id").is_null());

  // Without a loaded hash the save goes against the file as it is now, changed elsewhere or not;
  // with the hash the editor loaded, a change made elsewhere since is a conflict.
  const auto first = ok("save_brief", of({{"text", "First."}}));
  // save_brief keeps its text in this file. Writing to it directly stands for an editor outside
  // the app, and leaves the hash in first out of date.
  const fs::path brief = dir / f.id / "context.md";
  quorvella_test::write_file(brief, "Edited elsewhere.");
  // The hash is that of "First." while the file now holds other words, so the save is refused. The
  // next two saves go without the check in both ways, by null and by no key.
  EXPECT_FALSE(call("save_brief", of({{"text", "Stale."}, {"loadedHash", first.at("hash")}})).ok);
  EXPECT_EQ(ok("save_brief", of({{"text", "Second."}, {"loadedHash", nullptr}})).at("text").as_string(), "Second.");
  quorvella_test::write_file(brief, "Edited elsewhere again.");
  EXPECT_EQ(ok("save_brief", of({{"text", "Third."}})).at("text").as_string(), "Third.");
}

// Sends each case's bytes and headers, then compares the sentence answered and, for an accepted
// one, the value a header set or its default. Refused cases must leave rows and files unchanged.
TEST_F(Media, TheRawCommandsReadTheirHeaders) {
  const std::string grey = png(60);
  // 30u << 20 is 31,457,280 bytes, which the refusal words as 30 MB, past the 25 MB limit.
  const std::string big = quorvella_test::padded_png(png(61), 30u << 20);
  struct Case {
    std::string command;
    Headers headers;  // "{film}" becomes the film's id
    std::string body;
    std::string said;       // "ok" or the sentence
    std::string kept;       // what the row says afterwards: "from pasted", "purpose reference", "library 1"
  };
  // Header names match in either case, as the first row shows. A project with a stray byte or
  // newline is treated as missing, not trimmed. An absent x-from means pasted, but an empty one is
  // refused; an absent x-purpose means reference. x-in-project counts as true for "1" and not for
  // "true". The name is percent-decoded before it goes into a sentence, so a%20b.png reads a
  // b.png. The last row has no bytes at all.
  const std::vector<Case> cases = {
      {"add_image_bytes", {{"X-Project", "{film}"}}, png(62), "ok", "from pasted"},
      {"add_image_bytes", {}, grey, "missing project", ""},
      {"add_image_bytes", {{"x-project", "{film}\x80"}}, grey, "missing project", ""},
      {"add_upload_bytes", {{"x-project", "{film}\n"}}, grey, "missing project", ""},
      {"add_file_bytes", {{"x-name", "a.txt"}}, "words", "missing project", ""},
      {"add_image_bytes", {{"x-project", "{film}"}, {"x-from", ""}}, grey, "from must be computer, pasted or chat", ""},
      {"add_image_bytes", {{"x-project", "{film}"}, {"x-from", "chat"}}, png(63), "ok", "from chat"},
      {"add_upload_bytes", {{"x-project", "{film}"}}, png(64), "ok", "purpose reference"},
      {"add_upload_bytes", {{"x-project", "{film}"}, {"x-purpose", "discussion"}}, png(65), "ok",
       "purpose discussion"},
      {"add_file_bytes", {{"x-project", "{film}"}, {"x-name", "t.txt"}, {"x-in-project", "true"}}, "t", "ok",
       "library 0"},
      {"add_file_bytes", {{"x-project", "{film}"}, {"x-name", "o.txt"}, {"x-in-project", "1"}}, "o", "ok",
       "library 1"},
      {"add_image_bytes", {{"x-project", "{film}"}, {"x-name", "a%20b.png"}}, big,
       "a b.png is 30 MB; the limit is 25 MB", ""},
      {"add_image_bytes", {{"x-project", "{film}"}}, "", "Couldn't read this picture as an image", ""},
  };
  for (const auto& c : cases) {
    Headers headers = c.headers;
    for (auto& [name, value] : headers) {
      // Replaces one placeholder in a value; 6 is the length of "{film}". What follows it, such as
      // the newline, stays in the header.
      if (auto at = value.find("{film}"); at != std::string::npos) value.replace(at, 6, f.id);
    }
    SCOPED_TRACE(c.command + " " + c.said);
    const std::string before = stored();
    const auto got = call_bytes(c.command, headers, c.body);
    ASSERT_EQ(got.said(), c.said);
    if (c.said != "ok") {
      EXPECT_EQ(stored(), before);
      continue;
    }
    const auto v = got.value();
    std::string row;
    // Pictures come back as a list, and where they came from is kept on their run, not on the
    // picture, so the run's id leads to the row.
    if (c.command == "add_image_bytes") {
      row = "from " + q(fmt::format("SELECT added_from FROM runs WHERE id = '{}'",
                                       std::string(v.at(0).at("run_id").as_string())));
    } else if (c.command == "add_upload_bytes") {
      row = "purpose " + q(fmt::format("SELECT purpose FROM uploads WHERE id = '{}'",
                                          std::string(v.at("id").as_string())));
    } else {
      row = fmt::format("library {}", v.at("in_project").as_bool() ? 1 : 0);
    }
    EXPECT_EQ(row, c.kept) << got.text;
  }

  // A JSON payload is no file: nothing is read or stored, whatever it holds.
  for (const char* command : {"add_image_bytes", "add_upload_bytes", "add_file_bytes"}) {
    // Here x-project is an argument and not a header, and the call carries no bytes, so naming a
    // real film makes no difference.
    const std::string before = stored();
    EXPECT_EQ(call(command, of({{"x-project", f.id}})).said(), "expected file bytes") << command;
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(Media, UnlikingAnswersTheCardsItTookAndRestoringPutsThemBack) {
  // Sorted by id, so the texts before and after can be compared whatever order the cards are put
  // back in.
  auto cards = [&] { return q(fmt::format("SELECT id FROM live_canvas_nodes WHERE image_id = '{}' ORDER BY id", liked)); };
  const std::string before = cards();
  const auto unliked = ok("set_liked", of({{"imageId", liked}, {"liked", false}}));
  EXPECT_EQ(misfit(unliked, shape("liked")), "");
  EXPECT_FALSE(unliked.at("image").at("liked").as_bool());
  // One card on the film's canvas and two on the first scene's, as the fixture laid them; the
  // other picture's card is not among them.
  ASSERT_EQ(unliked.at("removed").as_array().size(), 3u);
  EXPECT_EQ(cards(), "");

  EXPECT_EQ(call("restore_cards", of({{"imageId", liked}, {"cards", unliked.at("removed")}})).said(), "ok");
  EXPECT_EQ(cards(), before);
  // Restoring the cards also likes the picture again, with no set_liked call.
  EXPECT_EQ(q(fmt::format("SELECT liked FROM images WHERE id = '{}'", liked)), "1");

  // A like takes nothing off.
  const auto again = ok("set_liked", of({{"imageId", other}, {"liked", true}}));
  EXPECT_TRUE(again.at("removed").as_array().empty());
}

// An empty list is accepted and answered with null. The outbox mark is compared as well as the
// dump, so a write that leaves the film looking the same would still show.
TEST_F(Media, HidingNothingWritesNothing) {
  const auto mark = outbox_mark();
  const std::string before = dump(f.id);
  const auto got = call("hide_images", of({{"imageIds", json::array{}}}));
  EXPECT_EQ(got.said(), "ok");
  EXPECT_EQ(got.text, "null");
  EXPECT_EQ(outbox_mark(), mark);
  EXPECT_EQ(dump(f.id), before);
}

// Checks call by call that new outbox rows exist and that their one origin is "you". The calls
// share one film and run in the order listed: unhide_images follows the hiding of the same
// picture.
TEST_F(Media, EveryRowTheWritingCommandsMakeIsTheirs) {
  const auto writes = std::vector<std::pair<std::string, json::value>>{
      {"create_kind", of({{"name", "Vehicles"}})},
      {"create_variant", of({{"assetId", asset}, {"name", "Wet"}})},
      {"rename_asset", of({{"assetId", asset}, {"name", "Ada C"}})},
      {"mark_image", of({{"imageId", other}, {"folderId", f.props}, {"name", "Net"}})},
      {"set_liked", of({{"imageId", liked}, {"liked", false}})},
      {"hide_images", of({{"imageIds", json::array{other}}})},
      {"unhide_images", of({{"imageIds", json::array{other}}})},
      {"move_images", of({{"imageIds", json::array{liked}}, {"sceneId", s02}})},
      {"add_images", of({{"sceneId", s02}, {"paths", json::array{png_file("d.png", 70)}}, {"from", "computer"}})},
      {"add_upload", of({{"path", png_file("e.png", 71)}, {"purpose", "discussion"}})},
      {"rename_file", of({{"fileId", doc}, {"name", "log.txt"}})},
      {"save_brief", of({{"text", "Waves."}})},
  };
  for (const auto& [name, payload] : writes) {
    // A new mark for each call keeps rows written by earlier ones out of its check.
    const auto mark = outbox_mark();
    EXPECT_EQ(call(name, payload).said(), "ok") << name;
    EXPECT_GT(outbox_mark(), mark) << name << " wrote nothing";
    EXPECT_EQ(origins_since(mark), "you") << name;
  }
  const fs::path text = dir / "pool.txt";
  quorvella_test::write_file(text, "written on the pool");
  const auto bytes = std::vector<std::pair<std::string, Headers>>{
      {"add_file_bytes", {{"x-project", f.id}, {"x-name", "drop.txt"}, {"x-in-project", "1"}}},
      {"add_image_bytes", {{"x-project", f.id}}},
      {"add_upload_bytes", {{"x-project", f.id}}},
  };
  {
    const auto mark = outbox_mark();
    EXPECT_EQ(call("add_files", of({{"paths", json::array{text.string()}}, {"inProject", true}})).said(), "ok");
    EXPECT_GT(outbox_mark(), mark);
    EXPECT_EQ(origins_since(mark), "you");
  }
  // Starts above the greys used for d.png and e.png, so the two pictures made here, 80 and 81,
  // differ from those and from each other.
  int grey = 80;
  for (const auto& [name, headers] : bytes) {
    const auto mark = outbox_mark();
    const std::string body = name == "add_file_bytes" ? std::string("dropped words") : png(grey++);
    EXPECT_EQ(call_bytes(name, headers, body).said(), "ok") << name;
    EXPECT_GT(outbox_mark(), mark) << name << " wrote nothing";
    EXPECT_EQ(origins_since(mark), "you") << name;
  }
}

}  // namespace
