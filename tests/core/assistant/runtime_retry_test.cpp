// Retrying a turn: the kept turn or the one rebuilt from the stored message, the film actions
// earlier attempts completed, and the refusal while one's outcome is unknown.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "core/repo/chats.hpp"
#include "core/repo/tools.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/assistant/send_fixture.hpp"

namespace {

using quorvella_test::answered;
using quorvella_test::Sends;
using boost::json::object;
namespace art = quorvella_core::assistant::runtime;
namespace tools = quorvella_core::repo::tools;
namespace sync = quorvella_core::sync;
using Strings = std::vector<std::string>;

class Retries : public Sends {
 protected:
  void end_as_error() {
    if (auto s = ar->session_of(chat); s && s->busy) {
      sync::as_origin(sync::assistant, [&] { ar->end_turn(*s, art::TurnOutcome::error("boom", art::ErrorClass::other)); });
    }
  }
  // A film call of the turn in the ledger: completed with `result`, or left pending.
  void call(const std::string& turn, const std::string& id, const std::string& tool,
            const std::optional<boost::json::value>& result) {
    ASSERT_TRUE(tools::reserve_tool_call(db(), f.id, chat, turn, id, tool, "h-" + id));
    if (result) {
      ASSERT_TRUE(tools::complete_tool_call(db(), f.id, chat, id, *result));
    }
  }
  static boost::json::value made(const std::string& run) {
    return object{{"kind", "json"}, {"value", object{{"run_id", run}}}};
  }
};

TEST_F(Retries, TheKeptTurnAndTheEffects) {
  ready();
  art::UserTurn t = says("kept");
  for (int i = 0; i < 10; ++i) t.images.push_back(picture("", i));
  ASSERT_EQ(answered(send(t)), "");
  const std::string first = last_turn_id();
  call(first, "c1", "generate", made("run_a"));
  call(first, "c2", "lock_image", boost::json::value(object{{"kind", "text"}, {"value", "ok"}}));
  call(first, "c3", "generate", boost::json::value(object{{"kind", "text"}, {"value", "started"}}));
  end_as_error();
  // The kept entry is what goes again, not the message as stored.
  sql("UPDATE messages SET blocks_json = '{\"text\":\"stored\"}' WHERE role = 'user'");

  ASSERT_EQ(answered(retry()), "");
  const auto ctx = context();
  EXPECT_EQ(ctx.at("text"), "kept");
  EXPECT_EQ(ctx.at("sharedImages").as_array().size(), 8u);
  EXPECT_EQ(ctx.at("retryEffects"),
            (boost::json::array{"generate created run run_a", "lock_image done", "generate created run ?"}));
  EXPECT_EQ(ar->last_turn(chat), t);
  const std::string second = last_turn_id();
  EXPECT_EQ(q("SELECT retry_root FROM agent_turn_journal WHERE turn_id = '" + second + "'"), first);

  // The second attempt's actions join the first's; a pending one refuses the next retry.
  call(second, "c4", "add_note", std::nullopt);
  call(second, "c5", "delete_scene", std::nullopt);
  end_as_error();
  const std::string before = q("SELECT count(*) FROM agent_turn_journal");
  EXPECT_EQ(answered(retry()),
            "A film action may already have happened (add_note, delete_scene). Inspect the film, then send a new "
            "instruction; this turn cannot be retried safely.");
  EXPECT_EQ(q("SELECT count(*) FROM agent_turn_journal"), before);
}

// Without a kept turn (after a restart) the stored message is rebuilt.
TEST_F(Retries, TheTurnRebuiltFromTheChat) {
  ready();
  struct Row {
    std::string name;
    std::string content;
    art::UserTurn turn;
  };
  art::UserTurn full = says("all of it");
  full.files = {"doc1"};
  full.uploads = {"up1"};
  full.images = {"img1"};
  full.focus_image = "img2";
  full.videos = {{"vid1", 12, std::nullopt}, {"vid2", std::nullopt, "mark1"}};
  full.batch_run = "run1";
  art::UserTurn odd = says("");
  odd.images = {""};
  odd.videos = {{"vid3", std::nullopt, std::nullopt}};
  const std::vector<Row> rows = {
      {"every kind",
       R"({"text":"all of it","attachments":[{"kind":"file","id":"doc1","name":"a.txt","file_kind":"text","pages":null},
           {"kind":"upload","id":"up1"},{"kind":"image","id":"img1"},{"kind":"image","id":"img2","focus":true},
           {"kind":"video","id":"vid1","seq":1,"frame":12,"mark_id":null,"poster_path":null},
           {"kind":"video","id":"vid2","frame":1.5,"mark_id":"mark1"},{"kind":"batch","run_id":"run1"}]})",
       full},
      {"no attachments", R"({"text":"just words"})", says("just words")},
      {"odd blocks",
       R"({"text":7,"attachments":[{"kind":"image"},{"kind":7,"id":"x"},{"kind":"sticker","id":"y"},
           {"kind":"video","id":"vid3","frame":"12"},{"kind":"batch","run_id":"run9"},{"kind":"batch","run_id":5}]})",
       odd},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    chat = new_chat();
    ASSERT_TRUE(quorvella_core::repo::chats::add_message(db(), chat, "user", boost::json::parse(r.content)));
    auto rebuilt = art::last_turn_from_chat(db(), chat);
    ASSERT_TRUE(rebuilt);
    ASSERT_TRUE(rebuilt.value());
    EXPECT_EQ(*rebuilt.value(), r.turn);
  }
  chat = new_chat();
  EXPECT_EQ(art::last_turn_from_chat(db(), chat).value(), std::nullopt);
  EXPECT_EQ(answered(retry()), "Nothing to retry");

  // The screen comes from the latest journal row; a chat with a message but no journal row is
  // retried as a retry all the same, with no effects.
  chat = new_chat();
  ASSERT_TRUE(quorvella_core::repo::chats::add_message(db(), chat, "user", boost::json::parse(R"({"text":"again"})")));
  ASSERT_EQ(answered(retry()), "");
  EXPECT_EQ(context().at("retryEffects"), boost::json::array{});
  EXPECT_EQ(context().at("text"), "again");
  EXPECT_TRUE(context().at("screen").is_null());
  end_as_error();
  sql("UPDATE agent_turn_journal SET screen_text = 'Scene S01' WHERE chat_id = '" + chat + "'");
  auto rebuilt = art::last_turn_from_chat(db(), chat);
  ASSERT_TRUE(rebuilt && rebuilt.value());
  EXPECT_EQ(rebuilt.value()->screen, "Scene S01");
}

}  // namespace
