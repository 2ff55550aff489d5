// The library and Brief tools: the development gate, the changes with their cards and Undo
// data, and the summaries of asked changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/context/card_undo.hpp"
#include "core/context/file.hpp"
#include "core/context/versions.hpp"
#include "core/film/summary.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/scenes.hpp"
#include "base/json.hpp"
#include "tests/core/film/tools_fixture.hpp"

namespace {

namespace json = boost::json;
namespace film = quorvella_core::film;
namespace assets = quorvella_core::repo::assets;
using quorvella_test::FilmTools;
using Events = std::vector<std::string>;

// Runs the library and Brief tools from a development chat and checks what each leaves behind: the
// answer, the card stored as a chat message, the events and the rows. The fixture's normal chat
// and its token are kept aside so that the gate can be tried from both sides. A bare `events()`
// throws away what has gathered, so that the next comparison covers the call under test. Cards
// carry the data their Undo needs, and one test feeds such a card back to take the change away.
// The summary test at the end works on parsed JSON alone and needs no fixture.
class FilmLibrary : public FilmTools {
 protected:
  FilmLibrary() {
    std::filesystem::create_directories(dir / f.id);
    dev_chat = new_chat("development");
    // Saved before the lines below overwrite `token` and `chat`.
    plain_chat = chat;
    plain_token = token;
    token = surface->register_token(f.id, dev_chat).value();
    surface->begin_turn_with_id(token, "t1", false, std::nullopt);
    chat = dev_chat;  // `cards()` reads the development chat
  }

  // Numbers its calls (`call-1`, `call-2` and so on) so that a second call with equal arguments
  // does its work instead of being answered as a repeat. A refusal throws and ends the test;
  // `refused` is the one to use where an error is expected.
  json::value value(const std::string& tool, const json::value& args) {
    auto out = call(tool, args, fmt::format("call-{}", ++calls_));
    if (!out) throw std::runtime_error(tool + ": " + out.error().to_string());
    return out.value().at("value");
  }
  // Joins the codes of one kind into a single string, so that "nothing changed" is one comparison.
  // Rows made at the same moment are ordered by code, which keeps the string stable.
  std::string live(const std::string& kind) const {
    return q(fmt::format("SELECT group_concat(code, ',') FROM (SELECT code FROM live_scenes WHERE project_id = '{}' "
                         "AND kind = '{}' ORDER BY created_at, code)",
                         f.id, kind));
  }
  std::string brief_path() const { return quorvella_core::repo::projects::get_project(db(), f.id).value().context_path; }
  // Puts a Brief in place with an owner file naming somebody else, which takes Development access
  // away from this film. Nothing here undoes it, so it has to come after the cases that need
  // access.
  void owned_elsewhere() const {
    std::ofstream(brief_path()) << "notes";
    std::ofstream(quorvella_core::context::owner_path(brief_path()))
        << quorvella_core::context::owner_text({"00000000-0000-4000-8000-000000000000", "Someone", quorvella_test::at(1)});
  }
  // Ends by dropping the events of its own setup, so a test can start counting right after it.
  std::string anna_with_variants() {
    const std::string anna = assets::create_asset(db(), f.id, f.characters, "Anna").value();
    for (const char* v : {"Young", "Old"}) assets::create_variant(db(), f.id, anna, v).value();
    events();
    return anna;
  }

  std::string dev_chat;
  std::string plain_chat;
  std::string plain_token;

 private:
  int calls_ = 0;
};

TEST_F(FilmLibrary, OutsideADevelopmentChatOrWithoutAccessNothingChangesAndACardOffersIt) {
  const json::value args = js(R"({"items": [{"code": "S09", "title": "Dawn"}]})");
  const std::string scenes = live("scene");
  struct Case {
    const char* what;
    bool plain_chat;
    bool access;
    const char* text;
  };
  // The order counts: the second case calls `owned_elsewhere`, whose effect would reach the first
  // one too if they were swapped.
  const Case cases[] = {
      {"a normal chat", true, true,
       "This is a normal chat: it can't change the library or the Brief. The operator now has a card to do it in a "
       "development chat. Say so in one short sentence and end your turn."},
      {"no Development access", false, false,
       "The operator doesn't have Development access, so the library and the Brief can't change from here. Say so in "
       "one short sentence and end your turn."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.access) owned_elsewhere();
    const std::string& in = c.plain_chat ? plain_token : token;
    // Both cases use the call id `gate` and still get different answers: they come from different
    // chats, and the id used in one isn't taken as a repeat in the other.
    auto out = rt.wait(surface->call(in, "create_scenes", std::string("gate"), args));
    // The gate's refusal is a successful call whose value has `is_error` set, so the model gets a
    // text to act on rather than a failed tool.
    ASSERT_TRUE(out && *out) << (out ? out->error().to_string() : "");
    EXPECT_EQ(out->value(), js(fmt::format(R"({{"is_error": true, "kind": "text", "text": "{}"}})", c.text)));
    EXPECT_EQ(live("scene"), scenes);
    const auto msgs = quorvella_core::repo::chats::messages(db(), c.plain_chat ? plain_chat : dev_chat).value();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().role, "card");
    // The card stores the tool and its whole request, not just the summary line, and `access`
    // tells the two refusals apart.
    EXPECT_EQ(msgs.back().content, js(fmt::format(R"({{"access": {}, "kind": "library_refused",
        "request": {{"items": [{{"code": "S09", "title": "Dawn"}}]}}, "summary": "Add scenes S09",
        "tool": "create_scenes"}})",
                                                  c.access)));
    // A message is added for the card, but `scenes_changed` is missing because no scene was made.
    EXPECT_EQ(events(), (Events{"assistant_activity", "message_added"}));
  }
}

TEST_F(FilmLibrary, CreateScenesMakesWhatIsNewAndOneCardForIt) {
  // Missing arguments, an empty list and an object in place of a list get the same refusal. The
  // bad text is part of the call id, so each one is judged afresh.
  for (const char* bad : {"null", R"({"items": []})", R"({"items": {"code": "S02"}})"}) {
    EXPECT_EQ(refused("create_scenes", js(bad), std::string("bad") + bad), "rejected: pass items: [{code, title}]");
  }
  events();
  // S01 is in the fixture already, so of three items two are made and one is reported back, its
  // new title ignored.
  const json::value v = value("create_scenes", js(R"({"items": [{"code": "S01A", "title": "Night"}, {"code": "S01B"},
                                                             {"code": "S01", "title": "Again"}]})"));
  EXPECT_EQ(v, js(R"({"already_there": ["S01"], "created": 2})"));
  EXPECT_EQ(events(), (Events{"assistant_activity", "scenes_changed", "message_added"}));
  ASSERT_EQ(cards().size(), 1u);
  const json::value card = cards()[0];
  const std::string a = q(fmt::format("SELECT id FROM live_scenes WHERE project_id = '{}' AND code = 'S01A'", f.id));
  const std::string b = q(fmt::format("SELECT id FROM live_scenes WHERE project_id = '{}' AND code = 'S01B'", f.id));
  // A scene without a title is listed by its code alone. `open` points at the first scene made,
  // and Undo names the two new folders but not S01, which was there before this call.
  EXPECT_EQ(card, js(fmt::format(R"({{"groups": [{{"items": ["S01A Night", "S01B"], "label": "Scenes"}}],
      "kind": "library_change", "open": "{0}", "title": "Added 2 scenes", "undo": {{"delete_folders": ["{0}", "{1}"]}}}})",
                                 a, b)));
  EXPECT_EQ(value("create_scenes", js(R"({"items": [{"code": "S02"}]})")).at("created"), 1);
  EXPECT_EQ(cards().back().at("title"), "Added 1 scene");
  events();
  // Everything there already: no card, still told.
  EXPECT_EQ(value("create_scenes", js(R"({"items": [{"code": "S01A"}, {"code": "S02"}]})")),
            js(R"({"already_there": ["S01A", "S02"], "created": 0})"));
  // `scenes_changed` is sent even when nothing was created; the missing `message_added` shows that
  // no card was written.
  EXPECT_EQ(events(), (Events{"assistant_activity", "scenes_changed"}));
  EXPECT_EQ(cards().size(), 2u);
}

TEST_F(FilmLibrary, CreateAssetsFindsTheKindAndItsUndoTakesTheAssetsWithTheirVariants) {
  EXPECT_EQ(refused("create_assets", js(R"({"items": 3})"), "bad"), "rejected: pass items: [{kind, name, variants?}]");
  // Taken from the same function the summaries use, so the expected text follows the kinds the
  // fixture has.
  const std::string kinds = fmt::format("{}", fmt::join(film::summary::kind_codes(
                                                            quorvella_core::repo::scenes::list_scenes(db(), f.id).value()),
                                                        ", "));
  // One unknown kind fails the whole call: the items before it are gone too.
  const std::string before = live("asset");
  // "Bo" is valid and comes first, yet must not survive the failure of the second item. "Char"
  // also shows that the beginning of a kind's name isn't enough.
  EXPECT_EQ(refused("create_assets", js(R"({"items": [{"kind": "character", "name": "Bo"}, {"kind": "Char", "name": "X"}]})"),
                    "unknown-kind"),
            "rejected: No kind called Char. Kinds: " + kinds);
  EXPECT_EQ(live("asset"), before);
  EXPECT_TRUE(cards().empty());
  events();

  // Kinds match in singular or plural and in either case, names are trimmed, and the 7 among the
  // variants is dropped because it isn't a string.
  const json::value v = value("create_assets", js(R"({"items": [
      {"kind": "CHARACTERS", "name": " Anna ", "variants": ["Young", 7, "Old"]},
      {"kind": "location", "name": "Dock", "variants": []},
      {"kind": "Character", "name": "Cy"}]})"));
  EXPECT_EQ(v, js(R"({"already_there": [], "created": 3, "note": "Shown to the operator as one card with Undo. The folders are empty; frames generated in their tabs land there."})"));
  EXPECT_EQ(events(), (Events{"assistant_activity", "scenes_changed", "assets_changed", "message_added"}));
  const json::value card = cards().back();
  const std::string characters = q(fmt::format("SELECT code FROM scenes WHERE id = '{}'", f.characters));
  const std::string locations = q(fmt::format("SELECT code FROM scenes WHERE id = '{}'", f.locations));
  EXPECT_EQ(card.at("title"), "Added to the library");
  // Assets are gathered by kind in the order the kinds first appear: Cy joins Anna's group
  // although Dock stands between them. Dock's empty variant list gives a plain name without
  // brackets.
  EXPECT_EQ(card.at("groups"), js(fmt::format(R"j([{{"items": ["Anna (Young, Old)", "Cy"], "label": "{}"}},
                                                  {{"items": ["Dock"], "label": "{}"}}])j",
                                              characters, locations)));
  const std::string anna = q(fmt::format("SELECT id FROM live_scenes WHERE project_id = '{}' AND code = 'Anna'", f.id));
  EXPECT_EQ(card.at("open"), json::value(anna));
  // The assets in order, then every variant under them.
  const json::array& undo = card.at("undo").at("delete_folders").as_array();
  // Counted from the database, so the check holds for however many variants Anna really got. With
  // two of them the Undo list would have 3 + 2 = 5 entries.
  const std::string variants =
      q(fmt::format("SELECT count(*) FROM live_scenes WHERE kind = 'variant' AND parent_id = '{}'", anna));
  ASSERT_EQ(undo.size(), 3 + std::stoul(variants));
  EXPECT_EQ(undo[0], json::value(anna));
  // The first three entries are the assets; from index 3 on each one must have Anna as its parent,
  // since the other two were given no variants.
  for (std::size_t i = 3; i < undo.size(); ++i) {
    EXPECT_EQ(q(fmt::format("SELECT parent_id FROM live_scenes WHERE id = '{}'", undo[i].as_string())), anna);
  }
  // The same names again are already there.
  EXPECT_EQ(value("create_assets", js(R"({"items": [{"kind": "character", "name": "anna"}]})")).at("already_there"),
            js(R"(["anna"])"));

  // Undo takes the whole change back.
  const auto msgs = quorvella_core::repo::chats::messages(db(), dev_chat).value();
  std::string message;
  for (const auto& m : msgs) {
    // The role is tested first because `at` throws on content that has no title.
    if (m.role == "card" && m.content.at("title") == "Added to the library") message = m.id;
  }
  ASSERT_TRUE(quorvella_core::context::undo_library_card(db(), f.id, message));
  EXPECT_EQ(live("asset"), before);
  // Checked apart from the assets, since variants are folders of their own and would be left
  // behind if Undo took just their parent.
  EXPECT_EQ(q(fmt::format("SELECT count(*) FROM live_scenes WHERE kind = 'variant' AND parent_id = '{}'", anna)), "0");
}

TEST_F(FilmLibrary, AddVariantsNamesItsCardByHowManyWereAsked) {
  const std::string ben = assets::create_asset(db(), f.id, f.characters, "Ben").value();
  // Entries that aren't strings are dropped before the check, so a list of a number and a null
  // counts as empty.
  EXPECT_EQ(refused("add_variants", js(R"({"asset": "Ben", "names": [1, null]})"), "none"),
            "rejected: pass names: [\"Young\", \"Old\"]");
  EXPECT_EQ(refused("add_variants", js(R"({"asset": "Nobody", "names": ["A"]})"), "nobody"),
            "rejected: No asset called Nobody; see list_assets");
  events();
  // The leading @ and the case are ignored when the asset is looked up; the card then shows the
  // stored name, Ben.
  const json::value one = value("add_variants", js(R"({"asset": "@ben", "names": ["Young"]})"));
  EXPECT_EQ(one.at("ok"), true);
  ASSERT_EQ(one.at("variants").as_array().size(), 1u);
  const json::value card = cards().back();
  EXPECT_EQ(card.at("title"), "Ben: new variant");
  EXPECT_EQ(card.at("groups"), js(R"([{"items": ["Young"], "label": "Ben"}])"));
  // Undo holds the very ids the answer gave, so it removes these variants and not others Ben may
  // have.
  EXPECT_EQ(card.at("undo"), (json::object{{"delete_folders", one.at("variants")}}));
  const Events told = events();
  // Guards the `end() - 3` below, which would reach before the start of a shorter list. What lies
  // between the first event and the last three is left open.
  ASSERT_GE(told.size(), 4u);
  EXPECT_EQ(Events(told.end() - 3, told.end()), (Events{"scenes_changed", "assets_changed", "message_added"}));
  value("add_variants", js(R"({"asset": "Ben", "names": ["Old", "Older"]})"));
  EXPECT_EQ(cards().back().at("title"), "Ben: new variants");
  // A refusal of a variant ends the call whole.
  const std::string count = live("variant");
  // "old" collides with the variant Old made above. "New" comes before it in the list, so an
  // unchanged count shows that the earlier item was taken back.
  EXPECT_NE(refused("add_variants", js(R"({"asset": "Ben", "names": ["New", "old"]})"), "dup"), "ok");
  EXPECT_EQ(live("variant"), count);
  (void)ben;
}

TEST_F(FilmLibrary, LockImageChoosesTheFolderAndKeepsWhatItReplacedForUndo) {
  const std::string anna = anna_with_variants();
  const std::string img = image(f.id, run(f.id, f.s01), f.s01);
  const auto view = surface->find_asset(f.id, "Anna").value();
  // Built from the asset as the tool sees it, because the refusal below lists the variants in that
  // order.
  const std::string names = fmt::format("{}", fmt::join(film::summary::variant_names(view), ", "));
  // The three refusals follow the order of the checks: an image first, then a choice of variant
  // when the asset has some, then a variant that exists.
  EXPECT_EQ(refused("lock_image", js(R"({"asset": "Anna"})"), "noimg"), "rejected: pass image_id");
  EXPECT_EQ(refused("lock_image", js(fmt::format(R"({{"image_id": "{}", "asset": "Anna"}})", img)), "which"),
            fmt::format("rejected: Anna has variants ({}); say which", names));
  EXPECT_EQ(refused("lock_image", js(fmt::format(R"({{"image_id": "{}", "asset": "Anna", "variant": "Teen"}})", img)),
                    "teen"),
            "rejected: Anna has no variant Teen; add it with add_variants");
  std::string young;
  for (const auto& v : view.variants) {
    if (v.name == "Young") young = v.id;
  }
  events();
  const json::value v =
      value("lock_image", js(fmt::format(R"({{"image_id": "{}", "asset": "anna", "variant": "  young "}})", img)));
  // "anna" and "  young " are matched loosely, but the label uses the stored names. The source
  // names the variant's id, not the asset's.
  EXPECT_EQ(v, js(fmt::format(R"({{"label": "Anna\u00b7Young", "ok": true, "source": "var:{}"}})", young)));
  // The lock sits on the variant's folder, so `open` and `folder` are the same id. `previous` is
  // null because Young had no locked image; Undo then has nothing to put back.
  EXPECT_EQ(cards().back(), js(fmt::format(R"({{"groups": [], "image_id": "{0}", "kind": "library_change",
      "open": "{1}", "title": "Locked Anna \u00b7 Young", "undo": {{"lock": {{"folder": "{1}", "previous": null}}}}}})",
                                           img, young)));
  EXPECT_EQ(events(), (Events{"assistant_activity", "assets_changed", "scenes_changed", "message_added"}));

  // An asset without variants locks itself; the look it replaces is kept for Undo.
  const std::string mia = assets::create_asset(db(), f.id, f.characters, "Mia").value();
  const std::string first = image(f.id, run(f.id, f.s01), f.s01);
  // Locked through the fixture and not the tool, so Mia has an earlier look without a card of its
  // own.
  lock(mia, first);
  const std::string second = image(f.id, run(f.id, f.s01), f.s01);
  value("lock_image", js(fmt::format(R"({{"image_id": "{}", "asset": "Mia"}})", second)));
  // Without variants the folder is the asset itself, and `previous` carries the first image so
  // that Undo can restore it.
  EXPECT_EQ(cards().back().at("undo"), js(fmt::format(R"({{"lock": {{"folder": "{}", "previous": "{}"}}}})", mia, first)));
  EXPECT_EQ(cards().back().at("title"), "Locked Mia");

  // A picture the repository refuses writes nothing: no lock, no card, no event.
  const auto other = film("Other");
  // An image from another film: it exists, but doesn't belong to this project.
  const std::string theirs = image(other.id, run(other.id, other.s01), other.s01);
  const std::size_t written = cards().size();
  events();
  for (const std::string& bad : {std::string(), theirs}) {
    EXPECT_NE(refused("lock_image", js(fmt::format(R"({{"image_id": "{}", "asset": "Mia"}})", bad)), "bad" + bad), "ok");
  }
  EXPECT_EQ(q(fmt::format("SELECT locked_image_id FROM scenes WHERE id = '{}'", mia)), second);
  EXPECT_EQ(cards().size(), written);
  // One activity event for each of the two refused calls, and no sign of a change.
  EXPECT_EQ(events(), (Events{"assistant_activity", "assistant_activity"}));
  (void)anna;
}

TEST_F(FilmLibrary, UpdateBriefSavesTheTextAsGivenAndCardsItsVersion) {
  // Blank text counts as no text, and so does a value of another type.
  for (const char* bad : {R"({"text": "  \n "})", R"({"text": 3})", "null"}) {
    EXPECT_EQ(refused("update_brief", js(bad), std::string("bad") + bad),
              "rejected: pass the whole new Brief as text (markdown)");
  }
  events();
  // Goes through `call` directly because this answer is a plain text without the `value` member
  // that the helper unpacks.
  auto out = call("update_brief", js(R"({"text": "  # Dawn\n", "note": "tone"})"), std::string("brief-1"));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value(), js(R"({"is_error": false, "kind": "text", "text": "The Brief is updated; every chat gets it from its next message. The operator has Undo on a card."})"));
  std::ifstream in(brief_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The leading spaces and the final newline survive: trimming serves the blank check and isn't
  // applied to what is saved.
  EXPECT_EQ(text, "  # Dawn\n");
  auto history = quorvella_core::context::brief_history(db(), f.id).value();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().author, "a development chat");
  // Undo refers to the version this save made, which is the first entry of the history.
  EXPECT_EQ(cards().back(), js(fmt::format(R"({{"kind": "brief_updated", "note": "tone",
      "undo": {{"brief": true, "version": "{}"}}}})",
                                           history.front().id)));
  EXPECT_EQ(events(), (Events{"assistant_activity", "project_context_changed", "message_added"}));

  // A card that can't be written after the save: the Brief stands and the call answers the
  // card's error.
  sql("CREATE TEMP TRIGGER no_cards BEFORE INSERT ON messages WHEN NEW.role = 'card' "
      "BEGIN SELECT RAISE(ABORT, 'no cards'); END");
  const std::size_t versions = history.size();
  auto again = call("update_brief", js(R"({"text": "# Dusk\n"})"), std::string("brief-2"));
  ASSERT_FALSE(again);
  // The trigger's own message has to come through, which shows that the call failed at the card
  // and not earlier.
  EXPECT_NE(again.error().to_string().find("no cards"), std::string::npos) << again.error().to_string();
  // One more version but still one card: the save is complete before the card is tried, and the
  // card's failure doesn't roll it back.
  EXPECT_EQ(quorvella_core::context::brief_history(db(), f.id).value().size(), versions + 1);
  EXPECT_EQ(cards().size(), 1u);
}

TEST(FilmSummary, TheOneLineOfEachAskedChange) {
  const auto v = [](const char* t) { return quorvella_base::json::parse_strict(t).value(); };
  struct Case {
    const char* tool;
    const char* args;
    const char* summary;
  };
  // Singular or plural goes by the length of the list as sent, while the names shown are its
  // strings: [5] has one entry, giving "new variant " with nothing after it, and a missing list
  // gives the plural. A missing asset becomes "?", a variant that isn't a string is left out, and
  // a tool without a summary of its own answers with its name.
  const Case cases[] = {
      {"add_variants", R"({"asset": "Anna", "names": ["Young"]})", "Anna: new variant Young"},
      {"add_variants", R"({"asset": "Anna", "names": ["Young", 3, "Old"]})", "Anna: new variants Young, Old"},
      {"add_variants", R"({"asset": "Anna"})", "Anna: new variants "},
      {"add_variants", R"({"names": [5]})", "?: new variant "},
      {"lock_image", R"({"asset": "Anna"})", "Lock this frame as Anna"},
      {"lock_image", R"({"asset": "Anna", "variant": "Young"})", "Lock this frame as Anna \u00b7 Young"},
      {"lock_image", R"({"variant": 1})", "Lock this frame as ?"},
      {"update_brief", R"({"text": "x"})", "Update the Brief"},
      {"update_brief", R"({"note": "tone"})", "Update the Brief: tone"},
      {"create_assets", R"({"items": [{"name": "Anna"}, {"name": 2}, {"name": "Dock"}]})", "Add Anna, Dock"},
      {"create_scenes", R"({"items": [{"code": "S02"}, {"code": "S03"}]})", "Add scenes S02, S03"},
      {"create_scenes", "null", "Add scenes "},
      {"generate", R"({"items": 1})", "generate"},
  };
  for (const Case& c : cases) EXPECT_EQ(film::write_summary(c.tool, v(c.args)), c.summary) << c.tool << " " << c.args;

  // Adding to "A" again after "B" extends the first group instead of opening a third, so the
  // labels keep the order of their first use.
  film::summary::Groups groups;
  groups.add("A", "one");
  groups.add("B", "two");
  groups.add("A", film::summary::asset_line("three", std::vector<std::string>{}));
  EXPECT_EQ(groups.to_json(), v(R"([{"items": ["one", "three"], "label": "A"}, {"items": ["two"], "label": "B"}])"));
  EXPECT_EQ(film::summary::asset_line("Anna", std::vector<std::string>{"Young", "Old"}), "Anna (Young, Old)");
}

}  // namespace
