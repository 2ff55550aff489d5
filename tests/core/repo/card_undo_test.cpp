// Undoing change cards: folders the change made, a lock it set, a Brief version it saved.
#include "core/context/card_undo.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/context/versions.hpp"
#include "core/db/time.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/context/fixture.hpp"

namespace {

namespace chats = quorvella_core::repo::chats;
namespace context = quorvella_core::context;
namespace sync = quorvella_core::sync;
using quorvella_core::Error;
using quorvella_test::refusal;
using quorvella_test::said;

// The answer when things no longer stand as the card left them; folder, lock and Brief undos share
// it.
const std::string changed = "Changed since; undo by hand";

class CardUndo : public quorvella_test::Briefs {
 protected:
  // f is declared before chat and so is built first; in the other order chat_of would read the id
  // of a film not yet made.
  CardUndo() : f(film()), chat(chat_of(f.id)) {}

  std::string chat_of(const std::string& film) {
    auto c = chats::create_chat(db(), film, "chat");
    if (!c) throw std::runtime_error(c.error().to_string());
    return c.value().id;
  }
  // An empty chat id means the fixture's own chat. The role can be changed so that a test can put
  // a good recipe on a message that isn't a card.
  std::string card(const std::string& content, const std::string& in = "", const std::string& role = "card") {
    auto id = chats::add_message(db(), in.empty() ? chat : in, role,
                                 quorvella_base::json::parse_strict(content).value());
    if (!id) throw std::runtime_error(id.error().to_string());
    return id.value();
  }
  // Folds the result into one string: "ok" or the refusal's text. Tests that care about the kind
  // of error call undo_library_card themselves.
  std::string undo(const std::string& message, const std::string& film = "") {
    auto r = context::undo_library_card(db(), film.empty() ? f.id : film, message);
    return r ? "ok" : refusal(r.error());
  }
  // SQLite reads a JSON true as 1, and a missing key as NULL, which becomes "live". So "1" means
  // taken back and "live" means the mark isn't there.
  std::string undone(const std::string& message) const {
    return q("SELECT IFNULL(json_extract(blocks_json, '$.undone'), 'live') FROM messages WHERE id = '" + message +
             "'");
  }
  // Which of the folders are deleted, "live" for the others.
  std::string folders(std::initializer_list<std::string> ids) const {
    std::string out;
    // deleted_at answers "live" or a stamp; the stamp is folded into "gone" so that expectations
    // don't depend on the time.
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + std::string(deleted_at(id) == "live" ? "live" : "gone");
    return out;
  }
  std::string asset(const std::string& name) { return folder(f.id, "asset", name, f.characters); }
  std::string variant(const std::string& of, const std::string& name) { return folder(f.id, "variant", name, of); }
  std::string picture(const std::string& in) { return image(f.id, run(f.id, in), in); }
  // Assets, variants and scenes are all looked up in the scenes table, so one query serves each
  // kind of folder.
  std::string locked(const std::string& folder) const {
    return q("SELECT IFNULL(locked_image_id, '-') FROM scenes WHERE id = '" + folder + "'");
  }

  quorvella_test::Film f;
  std::string chat;
};

TEST_F(CardUndo, FoldersTheChangeMadeGoVariantsFirst) {
  const auto a = asset("Ada");
  const auto v = variant(a, "Young");
  const auto s = folder(f.id, "scene", "S02");
  // A clock that moves on at every reading, so each deletion has its own stamp.
  std::atomic<int> tick{0};
  quorvella_core::db::set_clock([&] {
    return quorvella_core::db::Instant{std::chrono::sys_days{std::chrono::year{2027} / 3 / 1}.time_since_epoch() +
                                       std::chrono::seconds(tick.fetch_add(1))};
  });
  // The asset is listed before its variant, so the right order has to come from the undo and not
  // from the list. The number 7 and the unknown id are passed over without stopping the rest.
  const auto c = card(fmt::format(R"({{"undo":{{"delete_folders":["{}",7,"{}","scn_missing","{}"]}}}})", a, v, s));
  EXPECT_EQ(undo(c), "ok");
  // The clock holds tick by reference, so it has to be taken away while tick still exists.
  quorvella_core::db::set_clock({});
  EXPECT_EQ(folders({a, v, s}), "gone,gone,gone");
  // The variant's stamp must be strictly earlier than its asset's. With a clock standing still
  // both could be equal and the order wouldn't show.
  EXPECT_EQ(q(fmt::format("SELECT (SELECT deleted_at FROM scenes WHERE id = '{}') < (SELECT deleted_at FROM scenes "
                          "WHERE id = '{}')",
                          v, a)),
            "1");
  EXPECT_EQ(undone(c), "1");
  // A second undo of the same card answers "ok" but queues nothing more, so repeating it is
  // harmless to the outbox.
  const auto outbox = q("SELECT COUNT(*) FROM sync_outbox");
  EXPECT_EQ(undo(c), "ok");
  EXPECT_EQ(q("SELECT COUNT(*) FROM sync_outbox"), outbox);
}

TEST_F(CardUndo, AFolderInUseOrAFullSceneStopsTheWholeUndo) {
  // Each setup stores in made the folder that must survive and returns the ids the card lists. The
  // two differ where a later folder in the list is the one that stops the undo.
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(std::string& made)> setup;  // the card's list
    std::string refusal;
  };
  const Case cases[] = {
      {"a variant it didn't make",
       [&](std::string& made) {
         made = asset("Ada");
         // The variant isn't on the card's list, so deleting its asset would take away something
         // the change didn't make.
         variant(made, "Own");
         return std::vector<std::string>{made};
       },
       changed},
      {"a picture locked on it",
       [&](std::string& made) {
         made = asset("Bo");
         lock(made, picture(made));
         return std::vector<std::string>{made};
       },
       changed},
      {"a scene with pictures after an asset",
       [&](std::string& made) {
         // The asset comes first in the list and could go by itself; the scene after it is what
         // refuses. The asset must still be live afterwards, so the undo is all or nothing.
         made = asset("Cy");
         const auto s = folder(f.id, "scene", "S07");
         picture(s);
         picture(s);
         return std::vector<std::string>{made, s};
       },
       "S07 has 2 images. Move them first."},
      {"a scene with one picture",
       [&](std::string& made) {
         // One picture is enough to refuse, and the message then says "1 image" where two gave "2
         // images".
         made = asset("Di");
         const auto s = folder(f.id, "scene", "S08");
         picture(s);
         return std::vector<std::string>{made, s};
       },
       "S08 has 1 image. Move them first."},
  };
  for (const auto& c : cases) {
    std::string made;
    boost::json::array list;
    // The call to setup fills made while the list is being built, so made has its id by the time
    // the loop is over.
    for (const auto& id : c.setup(made)) list.emplace_back(boost::json::string_view(id));
    const auto m = card(R"({"undo":{"delete_folders":)" + quorvella_base::json::write(list) + "}}");
    // Counted after the card is stored, so that only what the undo itself queues could change the
    // number.
    const auto outbox = q("SELECT COUNT(*) FROM sync_outbox");
    EXPECT_EQ(undo(m), c.refusal) << c.what;
    EXPECT_EQ(deleted_at(made), "live") << c.what;
    EXPECT_EQ(undone(m), "live") << c.what;
    EXPECT_EQ(q("SELECT COUNT(*) FROM sync_outbox"), outbox) << c.what;
  }
  // The film's last scene can't go; that refusal ends the undo too.
  const auto g = film("One scene");
  const auto last = card(fmt::format(R"({{"undo":{{"delete_folders":["{}"]}}}})", g.s01), chat_of(g.id));
  EXPECT_EQ(undo(last, g.id), "A project keeps at least one scene");
  EXPECT_EQ(deleted_at(g.s01), "live");
  EXPECT_EQ(undone(last), "live");
}

TEST_F(CardUndo, ALockCardGivesBackThePreviousPictureUnlessItChanged) {
  const auto a = asset("Ada");
  const auto before = picture(a);
  const auto set = picture(a);
  lock(a, set);
  // image_id names the picture the change locked, and previous the one to go back to. The undo
  // goes ahead only while the folder's lock is still image_id.
  const auto back = card(fmt::format(R"({{"image_id":"{}","undo":{{"lock":{{"folder":"{}","previous":"{}"}}}}}})",
                                     set, a, before));
  // Without previous the folder had no lock before the change, so undoing clears it.
  const auto none = card(fmt::format(R"({{"image_id":"{}","undo":{{"lock":{{"folder":"{}"}}}}}})", set, a));

  // The lock is now before, while the card says set, so the undo is refused even though the folder
  // already has the picture it would restore.
  lock(a, before);
  EXPECT_EQ(undo(back), changed);
  EXPECT_EQ(locked(a), before);
  // With the card's picture locked again the same card works: the refusal didn't use it up.
  lock(a, set);
  EXPECT_EQ(undo(back), "ok");
  EXPECT_EQ(locked(a), before);
  EXPECT_EQ(undone(back), "1");

  lock(a, set);
  EXPECT_EQ(undo(none), "ok");
  EXPECT_EQ(locked(a), "-");

  // A scene's lock is left as it is; the card is still taken back.
  const auto s = folder(f.id, "scene", "S02");
  const auto shown = picture(s);
  lock(s, shown);
  // The recipe has no previous, which on an asset would clear the lock; on a scene the picture
  // stays and only the card is marked.
  const auto on_scene = card(fmt::format(R"({{"image_id":"{}","undo":{{"lock":{{"folder":"{}"}}}}}})", shown, s));
  EXPECT_EQ(undo(on_scene), "ok");
  EXPECT_EQ(locked(s), shown);
  EXPECT_EQ(undone(on_scene), "1");
}

TEST_F(CardUndo, CardsWithoutARecipeOrOfAnotherPlaceAreRefused) {
  // An empty list is still a recipe: there is nothing to delete, but the card is marked undone.
  const auto empty = card(R"({"undo":{"delete_folders":[]}})");
  EXPECT_EQ(undo(empty), "ok");
  EXPECT_EQ(undone(empty), "1");

  std::vector<std::string> bare;
  // None of these holds a usable recipe: no undo key, a brief that is false, nulls, a lock that
  // isn't an object, an undo that isn't one, and content that is a list. Each must be refused with
  // a plain answer and not fail on the unexpected type.
  for (const char* content : {R"({"text":"Made Ada"})", R"({"undo":{"brief":false}})",
                              R"({"undo":{"delete_folders":null,"lock":null}})", R"({"undo":{"lock":"scn_1"}})",
                              R"({"undo":7})", R"(["a list"])"}) {
    bare.push_back(card(content));
  }
  // From here on the recipe is one that works, as the empty list above showed, so each refusal
  // comes from where the message is, its role or who is asking.
  const auto theirs = card(R"({"undo":{"delete_folders":[]}})", chat_of(film("Other").id));
  const auto answer = card(R"({"undo":{"delete_folders":[]}})", "", "assistant");
  const auto mine = card(R"({"undo":{"delete_folders":[]}})");
  const auto dropped_chat = chat_of(f.id);
  const auto in_dropped = card(R"({"undo":{"delete_folders":[]}})", dropped_chat);
  sql("UPDATE conversations SET deleted_at = 'x' WHERE id = '" + dropped_chat + "'");
  const auto removed = card(R"({"undo":{"delete_folders":[]}})");
  sql("UPDATE messages SET deleted_at = 'x' WHERE id = '" + removed + "'");
  const auto outbox = q("SELECT COUNT(*) FROM sync_outbox");

  for (const auto& m : bare) EXPECT_EQ(undo(m), "Nothing to undo on that card") << m;
  for (const auto& m : {theirs, answer, in_dropped}) EXPECT_EQ(undo(m), "That card isn't in this project");
  // The card called mine is in order in every other way; only the person asking has changed.
  ASSERT_TRUE(quorvella_core::repo::settings::set_setting(db(), "user_id", "usr_other"));
  EXPECT_EQ(undo(mine), "That card isn't in this project");
  // Back to the person who owns the chats, so that the two refusals below are about the message
  // alone.
  sql("DELETE FROM settings WHERE key = 'user_id'");
  for (const auto& id : {removed, std::string("msg_missing")}) {
    // Called directly because a deleted or unknown message gives NotFound, and both the kind and
    // the text are checked.
    auto r = context::undo_library_card(db(), f.id, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::NotFound));
    EXPECT_EQ(*r.error().text(), "That message");
  }
  // The one marked card is the empty recipe at the top; none of the refused ones was marked.
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE json_extract(blocks_json, '$.undone') IS NOT NULL"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM sync_outbox"), outbox);
}

class BriefCardUndo : public CardUndo {
 protected:
  // b has to be declared before brief_chat, which is made in that film. The f and chat of CardUndo
  // exist as well but belong to a different film.
  BriefCardUndo() : b(brief_film("Brief")), brief_chat(chat_of(b)) {}

  // Saves the text as the assistant would and answers its card.
  std::string saved(const std::string& text) {
    // The second part of the result is the new version's id. The card carries it so that the undo
    // can tell whether that version is still the newest.
    auto v = context::save_brief_version(db(), b, text, "Assistant", std::nullopt, std::nullopt);
    if (!v) throw std::runtime_error(v.error().to_string());
    return card(fmt::format(R"({{"undo":{{"brief":true,"version":"{}"}}}})", v.value().second), brief_chat);
  }
  std::string undo_brief_card(const std::string& m) { return undo(m, b); }
  std::string undo_rows() const {
    // A restore saves a version with the note "Undo", so counting these rows tells how many
    // restores really took place.
    return q(fmt::format("SELECT COUNT(*) FROM brief_versions WHERE project_id = '{}' AND note = 'Undo'", b));
  }

  std::string b;
  std::string brief_chat;
};

TEST_F(BriefCardUndo, TheBriefGoesBackOneVersionWhileItStandsWhereTheCardLeftIt) {
  ASSERT_EQ(said(context::save_brief(db(), b, "one", "you", std::nullopt, std::nullopt)), "succeeded");
  const auto two = saved("two");
  // Changes the Brief's text without saving a version, so version two is still the newest and only
  // the text gives the edit away.
  put(b, "edited elsewhere");
  EXPECT_EQ(undo_brief_card(two), changed);
  EXPECT_EQ(undone(two), "live");
  EXPECT_EQ(file(b), "edited elsewhere");

  // Putting back the same text is enough for the undo to go ahead: the text is compared, not how
  // it got there.
  put(b, "two");
  EXPECT_EQ(undo_brief_card(two), "ok");
  EXPECT_EQ(file(b), "one");
  EXPECT_EQ(undone(two), "1");
  // The card is already undone, so the answer is "ok" with no second restore; the count of "Undo"
  // versions stays at 1.
  EXPECT_EQ(undo_brief_card(two), "ok");
  EXPECT_EQ(undo_rows(), "1");

  // A newer version since.
  const auto three = saved("three");
  ASSERT_EQ(said(context::save_brief(db(), b, "four", "you", std::nullopt, std::nullopt)), "succeeded");
  EXPECT_EQ(undo_brief_card(three), changed);
  EXPECT_EQ(file(b), "four");

  // Without a version nothing is checked; a failed restore gives the card back.
  const auto unchecked = card(R"({"undo":{"brief":true}})", brief_chat);
  // The same history refused the card for three a moment ago. With no version to compare, the undo
  // steps back from "four" to the version before it, "three".
  EXPECT_EQ(undo_brief_card(unchecked), "ok");
  EXPECT_EQ(file(b), "three");
  // A Brief with a lock takes the library recipe.
  const auto a = folder(b, "asset", "Ada");
  const auto pic = image(b, run(b, a), a);
  lock(a, pic);
  // The version named here was never saved, yet the undo succeeds: with a lock in the recipe the
  // Brief part isn't looked at, and the text stays "three".
  const auto both = card(fmt::format(R"({{"image_id":"{}","undo":{{"brief":true,"version":"brv_x","lock":{{"folder":"{}"}}}}}})",
                                     pic, a),
                         brief_chat);
  EXPECT_EQ(undo(both, b), "ok");
  EXPECT_EQ(locked(a), "-");
  EXPECT_EQ(file(b), "three");
}

TEST_F(BriefCardUndo, AFailedRestoreLeavesTheCardLive) {
  // The first version has none before it, so there is nothing to restore.
  const auto only = saved("only version");
  EXPECT_EQ(undo_brief_card(only), "Nothing to undo");
  EXPECT_EQ(undone(only), "live");
  // Looks for the key itself, since undone would also answer "live" for a key left behind as null.
  EXPECT_EQ(q("SELECT instr(blocks_json, 'undone') FROM messages WHERE id = '" + only + "'"), "0");
  EXPECT_EQ(file(b), "only version");
}

// Two undos of one card at once restore one version.
TEST_F(BriefCardUndo, TwoUndosOfOneCardRestoreOnce) {
  for (int round = 0; round < 20; ++round) {
    // Gives the card's version a known one before it, so the right result of each round is
    // "before" with that round's number.
    ASSERT_EQ(said(context::save_brief(db(), b, fmt::format("before {}", round), "you", std::nullopt, std::nullopt)),
              "succeeded");
    const auto c = saved(fmt::format("card {}", round));
    // The "Undo" versions pile up over the rounds, so each round measures from its own start.
    const auto undos = undo_rows();
    std::atomic<int> ready{0};
    std::string answers[2];
    std::vector<std::thread> both;
    for (int i = 0; i < 2; ++i) {
      both.emplace_back([&, i] {
        // The wait happens inside as_origin, so once both threads have counted themselves in, the
        // undo is the next thing either does and the two overlap as closely as possible.
        sync::as_origin(sync::you, [&] {
          ready.fetch_add(1);
          while (ready.load() < 2) std::this_thread::yield();
          // i is captured by value because the loop moves on while the thread runs. Each thread
          // writes its own element, and they are read only after the joins.
          answers[i] = undo_brief_card(c);
        });
      });
    }
    for (auto& t : both) t.join();
    EXPECT_EQ(answers[0], "ok") << round;
    EXPECT_EQ(answers[1], "ok") << round;
    // Both answers are "ok", so only the count shows that one of the two did the restoring. A
    // second restore would make it two more.
    EXPECT_EQ(std::stoi(undo_rows()), std::stoi(undos) + 1) << round;
    EXPECT_EQ(file(b), fmt::format("before {}", round));
  }
}

// A person's save racing the undo: the undo refuses, or it restores and the save comes after;
// never is the save undone in the card's place.
TEST_F(BriefCardUndo, ASaveRacingTheUndoIsNeverUndoneInTheCardsPlace) {
  ASSERT_EQ(said(context::save_brief(db(), b, "start", "you", std::nullopt, std::nullopt)), "succeeded");
  // Which thread gets in first is left to chance, so many rounds are run to meet both orders.
  for (int round = 0; round < 200; ++round) {
    const std::string card_text = fmt::format("card {}", round);
    const std::string person_text = fmt::format("person {}", round);
    const auto c = saved(card_text);
    std::atomic<int> ready{0};
    std::string undid;
    std::string save;
    // Generic because the two jobs are lambdas of different types. The job is copied into the
    // thread, while the strings it writes stay outside and are read after the joins.
    auto start = [&](auto work) {
      return std::thread([&, work] {
        sync::as_origin(sync::you, [&] {
          ready.fetch_add(1);
          while (ready.load() < 2) std::this_thread::yield();
          work();
        });
      });
    };
    auto undoer = start([&] { undid = undo_brief_card(c); });
    auto saver = start([&] { save = said(context::save_brief(db(), b, person_text, "you", std::nullopt, std::nullopt)); });
    undoer.join();
    saver.join();
    ASSERT_EQ(save, "succeeded") << round;
    ASSERT_TRUE(undid == "ok" || undid == changed) << undid;
    // The forbidden outcome: if "person 5" were saved first and the undo then stepped back one
    // version, the Brief would read "card 5" with the card marked undone, and the person's text
    // would be lost.
    ASSERT_FALSE(undone(c) == "1" && file(b) == card_text) << round;
    EXPECT_EQ(undone(c), undid == "ok" ? "1" : "live") << round;
    // Holds in both orders: a save that came first makes the undo refuse, and a save that came
    // second is written over the restored text.
    EXPECT_EQ(file(b), person_text) << round;
  }
}

}  // namespace
