// The canvas, view-memory, context-file and lock commands through the page's dispatcher on a
// real core: what each refuses before it reads, what a refusal leaves, and what calls sent
// together do to one another.

#include <algorithm>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/repo/chats.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/support/command.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using quorvella_test::Got;
using V = std::vector<std::string>;

// Sends commands with good and bad arguments and, beside the answer, looks at what a refusal must
// leave alone: the film's rows, the stored path, the file on disk and the events on the hub.
// Events are gathered by one listener that is emptied whenever it is read, so each check covers
// what happened since the last read. Two of the tests send the same command from eight threads and
// join them before reading the result. The film and its folder are made anew for every test, and
// sharing the film with a role is how a test changes what the caller may do.
class CanvasCommands : public quorvella_test::Commands {
 protected:
  // The folder is needed for Development access to a film that is only here, and context.md is
  // written into it.
  CanvasCommands() : f(film()) { fs::create_directories(dir / f.id); }

  // Takes the arguments as JSON text, for cases where the exact spelling of a number counts. The
  // text must itself be valid JSON; what it says may be wrong.
  Got call_text(std::string_view command, std::string_view args) {
    return call(command, quorvella_base::json::parse_strict(args).value());
  }
  // Turns a missing path into "-", so that no path and an empty path stay different when compared.
  std::string context_path(const std::string& project) const {
    return q(fmt::format("SELECT IFNULL(context_path, '-') FROM projects WHERE id = '{}'", project));
  }

  quorvella_test::Film f;
  // Declared after the film, so it isn't yet listening while the film is made. Reading lines()
  // also empties it, which is why a bare heard.lines() is used to drop events that don't matter.
  quorvella_test::Heard heard{core.hub};
};

TEST_F(CanvasCommands, LockImageRefusesBeforeItReadsAndAnnouncesScenesThenAssets) {
  const std::string r = run(f.id, f.s01);
  const std::string pic = image(f.id, r, f.s01);
  const std::string other = image(f.id, r, f.s01);
  const std::string hidden = image(f.id, r, f.s01);
  hide("images", hidden);
  const auto g = film("Another");
  const std::string theirs = image(g.id, run(g.id, g.s01), g.s01);
  const std::string ada = folder(f.id, "asset", "ADA", f.characters);
  const std::string ada_young = folder(f.id, "variant", "ADA_YOUNG", ada);
  const std::string bo = folder(f.id, "asset", "BO", f.characters);
  auto lock = [&](const std::string& folder_id, const std::string& image_id) {
    return call("lock_image", json::object{{"projectId", f.id}, {"folderId", folder_id}, {"imageId", image_id}});
  };

  // Gives pic to ADA_YOUNG, which the first refused case relies on.
  const Got locked = lock(ada_young, pic);
  ASSERT_TRUE(locked.ok) << locked.text;
  EXPECT_EQ(locked.text, "null");
  // Compared as a whole list, so an extra event, a missing one or the other order fails.
  EXPECT_EQ(heard.lines(), (V{"scenes_changed " + f.id, "assets_changed " + f.id}));

  struct Case {
    std::string folder, image, said;
  };
  // Each case breaks one rule. pic is taken, ada has variants of its own, hidden is deleted, and
  // theirs belongs to the other film. The last two get the same sentence although f.s01 does
  // exist: it is a scene and not an asset.
  const Case refused[] = {
      {bo, pic, "That picture is already ADA_YOUNG's"},
      {ada, other, "Lock it as one of ADA's variants"},
      {bo, hidden, "That frame was deleted"},
      {bo, theirs, "That frame isn't in this project"},
      {"scn_gone", other, "That asset is gone"},
      {f.s01, other, "That asset is gone"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.said);
    // Taken anew for each case, so a change is blamed on the refusal that made it.
    const std::string before = dump(f.id);
    const Got got = lock(c.folder, c.image);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, c.said);
    EXPECT_EQ(dump(f.id), before);
    EXPECT_TRUE(heard.lines().empty());
  }

  // A viewer hears the role's sentence even for a folder and a picture that don't exist.
  share(f.id, "viewer");
  // The editor's call above was told that this asset is gone. Getting the role's sentence now
  // shows that the role is checked before the folder is looked up.
  EXPECT_EQ(lock("scn_gone", "img_gone").text, "You can view this film");
  EXPECT_EQ(lock(bo, other).text, "You can view this film");
  EXPECT_TRUE(heard.lines().empty());
}

TEST_F(CanvasCommands, UndoingACardTellsTheFilmThenTheChat) {
  namespace chats = quorvella_core::repo::chats;
  const std::string made = folder(f.id, "asset", "QUAY", f.locations);
  const std::string chat = chats::create_chat(db(), f.id, "chat").value().id;
  // After fmt turns the doubled braces into single ones, the message holds
  // {"undo":{"delete_folders":[id]}}, with the id of the folder just made: undoing the card means
  // deleting it.
  const std::string card =
      chats::add_message(db(), chat, "card",
                         quorvella_base::json::parse_strict(fmt::format(R"({{"undo":{{"delete_folders":["{}"]}}}})", made)).value())
          .value();
  auto undo = [&] { return call("undo_card", json::object{{"projectId", f.id}, {"messageId", card}}); };

  // Without Development access (a film only here whose folder is gone, so no Brief to own)
  // nothing is undone or said.
  fs::remove_all(dir / f.id);
  EXPECT_EQ(undo().said(), "Only people with Development access change the library");
  EXPECT_EQ(deleted_at(made), "live");
  EXPECT_TRUE(heard.lines().empty());

  // The film's folder is still missing. In a shared film the editor's role is enough by itself.
  share(f.id, "editor");
  const Got undone = undo();
  ASSERT_TRUE(undone.ok) << undone.text;
  EXPECT_EQ(undone.text, "null");
  EXPECT_NE(deleted_at(made), "live");
  EXPECT_EQ(heard.lines(), (V{"scenes_changed " + f.id, "assets_changed " + f.id, "project_context_changed " + f.id,
                              "message_added " + f.id}));
  EXPECT_EQ(call("undo_card", json::object{{"projectId", f.id}, {"messageId", "msg_gone"}}).said(),
            "That message no longer exists");
}

TEST_F(CanvasCommands, ABatchIsReadWholeBeforeAnythingIsApplied) {
  const Got film_canvas = call("canvas_get", json::object{{"projectId", f.id}});
  ASSERT_TRUE(film_canvas.ok) << film_canvas.text;
  const std::string cnv(film_canvas.value().at("id").as_string());
  EXPECT_TRUE(film_canvas.value().at("scene_id").is_null());
  // A null sceneId means the same as none. Equal texts include the id, so asking again also gives
  // the same canvas and not a second one.
  EXPECT_EQ(call("canvas_get", json::object{{"projectId", f.id}, {"sceneId", nullptr}}).text, film_canvas.text);
  const Got scene_canvas = call("canvas_get", json::object{{"projectId", f.id}, {"sceneId", f.s01}});
  ASSERT_TRUE(scene_canvas.ok) << scene_canvas.text;
  EXPECT_EQ(scene_canvas.value().at("scene_id"), json::value(f.s01));
  EXPECT_NE(scene_canvas.value().at("id"), json::value(cnv));
  // Drops whatever opening the canvases announced, so that the next lines read come from
  // canvas_apply.
  heard.lines();

  // The caller supplies the rest of the object as raw text, so ops, opId and base can be left out,
  // null or malformed.
  auto apply = [&](const std::string& rest) {
    return call_text("canvas_apply", fmt::format(R"({{"projectId":"{}","canvasId":"{}",{}}})", f.id, cnv, rest));
  };
  // The smallest node these batches create: an id and a kind. The bad batch below leaves out the
  // kind.
  auto card = [](const std::string& id) {
    return fmt::format(R"({{"op":"create","node":{{"id":"{}","kind":"group"}}}})", id);
  };
  auto cards = [&] { return q(fmt::format("SELECT id FROM canvas_nodes WHERE canvas_id = '{}' ORDER BY id", cnv)); };

  // No opId and no base: applied without the undo guard, announced with op_id null.
  const Got first = apply(fmt::format(R"("ops":[{}])", card("k1")));
  ASSERT_TRUE(first.ok) << first.text;
  // The answer is the canvas's new revision, and the event carries the same number as r1.
  EXPECT_EQ(first.text, "1");
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " " + cnv + " r1 you -"}));
  const Got with_id = apply(fmt::format(R"("ops":[{}],"opId":"op_9","base":null)", card("k2")));
  EXPECT_EQ(with_id.text, "2");
  EXPECT_EQ(heard.lines(), (V{"canvas_changed " + f.id + " " + cnv + " r2 you op_9"}));
  // An empty batch is accepted but raises nothing: the revision stays 2.
  EXPECT_EQ(apply(R"("ops":[])").text, "2");
  heard.lines();

  const std::string before = cards();
  // Two good cards stand before the bad one. Applying the operations as they are read would leave
  // k3 and k4 behind.
  const Got third_bad =
      apply(fmt::format(R"("ops":[{},{},{{"op":"create","node":{{"id":"k5"}}}}])", card("k3"), card("k4")));
  EXPECT_FALSE(third_bad.ok);
  EXPECT_EQ(third_bad.text, "invalid args `ops` for command `canvas_apply`: missing field `kind`");
  const Got untagged = apply(fmt::format(R"("ops":[{},{},{{"id":"k5"}}])", card("k3"), card("k4")));
  EXPECT_EQ(untagged.text, "invalid args `ops` for command `canvas_apply`: missing field `op`");
  EXPECT_EQ(cards(), before);
  EXPECT_TRUE(heard.lines().empty());

  // A fraction, a string, and 9223372036854775808, which is one more than a signed 64-bit integer
  // can hold. They are spliced in as text so that they arrive as written.
  for (const char* base : {"1.5", R"("1")", "9223372036854775808"}) {
    SCOPED_TRACE(base);
    const Got got = apply(fmt::format(R"("ops":[{}],"base":{})", card("k6"), base));
    EXPECT_FALSE(got.ok);
    // rfind with position 0 tests only the start of the text; the reason after the colon is left
    // open.
    EXPECT_EQ(got.text.rfind("invalid args `base` for command `canvas_apply`: ", 0), 0u) << got.text;
  }
  EXPECT_EQ(cards(), before);
  // Two batches added cards, so 2 shows that none of the refused ones counted.
  EXPECT_EQ(call("canvas_get", json::object{{"projectId", f.id}}).value().at("revision"), json::value(2));
  EXPECT_TRUE(heard.lines().empty());
}

TEST_F(CanvasCommands, TheViewMemoryKeepsAPatchWholeOrNotAtAll) {
  auto patch = [&](json::value p) { return call("patch_view_state", json::object{{"patch", std::move(p)}}); };
  auto memory = [&] { return call("get_view_state").text; };

  EXPECT_EQ(memory(), "{}");
  EXPECT_EQ(patch(json::object{{"a", 1}, {"b", json::array{1, 2}}}).text, "null");
  // A null removes its key, so b goes and a stays. The other key has 200 characters, the longest
  // that is accepted.
  EXPECT_EQ(patch(json::object{{"b", nullptr}, {std::string(200, 'k'), true}}).text, "null");
  const std::string kept = memory();
  EXPECT_EQ(kept, fmt::format(R"({{"a":1,"{}":true}})", std::string(200, 'k')));

  const Got as_array = patch(json::array{json::object{{"a", 2}}});
  EXPECT_FALSE(as_array.ok);
  EXPECT_EQ(as_array.text, "invalid args `patch` for command `patch_view_state`: invalid type: a sequence, expected a map");
  // The good key a travels with one of 201 characters. If keys were stored as they came, a would
  // now be 2.
  const Got long_key = patch(json::object{{"a", 2}, {std::string(201, 'k'), 1}});
  EXPECT_FALSE(long_key.ok);
  EXPECT_EQ(long_key.text, "A view key is too long");
  EXPECT_EQ(memory(), kept);
}

// Guards the reading, merging and storing of the memory as one step: two patches that both started
// from the same old memory would lose one of the keys.
TEST_F(CanvasCommands, PatchesSentTogetherLoseNoKey) {
  constexpr int threads = 8;
  constexpr int each = 125;
  {
    // The inner block ends the threads' lives: a jthread joins when destroyed, so every patch is
    // answered before the memory is read.
    std::vector<std::jthread> senders;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop goes on changing it. Thread t writes keys t * 125
      // to t * 125 + 124, so thread 7 ends at 999 and no two threads share a key.
      senders.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          const Got got = call("patch_view_state", json::object{{"patch", json::object{{std::to_string(t * each + i), 0}}}});
          if (!got.ok) ADD_FAILURE() << got.text;
        }
      });
    }
  }
  const json::value memory = call("get_view_state").value();
  ASSERT_TRUE(memory.is_object());
  EXPECT_EQ(memory.as_object().size(), std::size_t(threads * each));
  for (int n = 0; n < threads * each; ++n) EXPECT_TRUE(memory.as_object().contains(std::to_string(n))) << n;
}

TEST_F(CanvasCommands, TheContextFileAnswersItsKeysInOrderAndOnlyAFullPathIsAttached) {
  const Got read = call("context_read", json::object{{"projectId", f.id}});
  ASSERT_TRUE(read.ok) << read.text;
  const json::value file = read.value();
  V keys;
  for (const auto& kv : file.as_object()) keys.emplace_back(kv.key());
  // The JSON object keeps its keys in order, so this compares the order too and not just which
  // keys there are.
  EXPECT_EQ(keys, (V{"path", "available", "exists", "text", "hash", "owner", "editable"}));
  EXPECT_EQ(file.at("exists"), json::value(false));

  const std::string path = context_path(f.id);
  // No path, a bare name and a relative one: each is refused before the stored path changes.
  for (const char* bad : {"", "notes.md", "../notes.md"}) {
    SCOPED_TRACE(bad);
    const Got got = call("context_set_path", json::object{{"projectId", f.id}, {"path", bad}});
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "Choose a file on this computer");
    EXPECT_EQ(context_path(f.id), path);
  }
  const fs::path elsewhere = dir / "elsewhere.md";
  const Got attached = call("context_set_path", json::object{{"projectId", f.id}, {"path", elsewhere.string()}});
  ASSERT_TRUE(attached.ok) << attached.text;
  // The file was never written. Attaching a path that has no file yet is allowed, and doesn't
  // create one.
  EXPECT_EQ(attached.value().at("exists"), json::value(false));
  EXPECT_EQ(attached.value().at("available"), json::value(true));
  EXPECT_EQ(context_path(f.id), elsewhere.string());
}

TEST_F(CanvasCommands, AViewerOfAnAccountFilmReadsTheContextFileButChangesNothing) {
  share(f.id, "viewer");
  const std::string path = context_path(f.id);
  EXPECT_TRUE(call("context_read", json::object{{"projectId", f.id}}).ok);
  // Paired with names by position, so the two lists must stay in step. The first two are alike
  // because saving and creating both take a text.
  const json::object calls[] = {
      {{"projectId", f.id}, {"text", "x"}},
      {{"projectId", f.id}, {"text", "x"}},
      {{"projectId", f.id}, {"path", (dir / "x.md").string()}},
      {{"projectId", f.id}},
  };
  const char* names[] = {"context_save", "context_create", "context_set_path", "context_take_ownership"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(call(names[i], calls[i]).text, "You can view this film");
  }
  EXPECT_EQ(context_path(f.id), path);
  EXPECT_FALSE(fs::exists(dir / f.id / "context.md"));
  EXPECT_EQ(q("SELECT count(*) FROM brief_versions"), "0");
}

TEST_F(CanvasCommands, SavesSentTogetherWithOneLoadedHashWriteOnce) {
  const Got first = call("context_save", json::object{{"projectId", f.id}, {"text", "start"}});
  ASSERT_TRUE(first.ok) << first.text;
  const json::value loaded = first.value().at("hash");
  // Sized in advance so that each thread fills its own element and the vector never moves while
  // they run.
  std::vector<Got> answers(8);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 8; ++i) {
      senders.emplace_back([&, i] {
        answers[i] = call("context_save",
                          json::object{{"projectId", f.id}, {"text", fmt::format("text {}", i)}, {"loadedHash", loaded}});
      });
    }
  }
  const auto written = std::count_if(answers.begin(), answers.end(), [](const Got& g) { return g.ok; });
  // All eight carry the same loaded hash. The first save changes the file, so that hash no longer
  // matches for the other seven.
  EXPECT_EQ(written, 1);
  for (const Got& g : answers) {
    if (!g.ok) {
      EXPECT_EQ(g.text, "The context file changed since you opened it. Reloaded; your text is kept on the side.");
    }
  }
  const auto winner = std::find_if(answers.begin(), answers.end(), [](const Got& g) { return g.ok; });
  // Must hold before winner is dereferenced: with no successful save it would be the end iterator.
  ASSERT_NE(winner, answers.end());
  // Which thread wins is left to chance, so the file is compared with the winner's own answer and
  // not with a fixed text.
  EXPECT_EQ(quorvella_test::read_file(dir / f.id / "context.md"),
            std::string(winner->value().at("text").as_string()));
}

}  // namespace
