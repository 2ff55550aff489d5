// Chats and messages: order, naming, the person's own chats, and the search across them.
#include "core/repo/chats.hpp"

#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/text.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/repo/chat_fixture.hpp"

namespace {

namespace json = quorvella_base::json;
namespace chats = quorvella_core::repo::chats;
namespace settings = quorvella_core::repo::settings;
namespace sync = quorvella_core::sync;
using quorvella_core::Error;
using quorvella_test::refusal;

class Chats : public quorvella_test::ChatRecords {
 protected:
  // Joins title and kind with a slash, so "/" alone means a chat with neither.
  std::string title_of(const std::string& id) const {
    return q("SELECT title || '/' || title_kind FROM conversations WHERE id = '" + id + "'");
  }
  // The user_id setting decides whose chats the calls see; until it is set, rows belong to
  // "local".
  void become(const std::string& user) const { ASSERT_TRUE(settings::set_setting(db(), "user_id", user)); }
};

TEST_F(Chats, AMessageAfterADeletedFiveIsSix) {
  for (int i = 0; i < 5; ++i) say("user", fmt::format("m{}", i));
  // Picking the row by seq alone is enough here because the database holds the messages of one
  // chat only.
  sql("UPDATE messages SET deleted_at = 'x' WHERE seq = 5");
  // The deleted message keeps its number, so the next is 6 and not a second 5. The listing then
  // has five: the four left of the first batch and this one.
  const auto id = say("user", "after");
  EXPECT_EQ(q("SELECT seq, user_id FROM messages WHERE id = '" + id + "'"), "6|local");
  EXPECT_EQ(chats::messages(db(), chat).value().size(), 5u);
}

TEST_F(Chats, FirstListingsAtOnceAnswerOneChat) {
  auto other = film("Other");
  constexpr int n = 8;
  std::vector<std::vector<chats::Chat>> got(n);
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until all eight are here, so that the first listings really compete to
      // make the chat.
      start.arrive_and_wait();
      // Each thread fills its own slot of a vector sized beforehand, so the slots need no lock.
      sync::as_origin(sync::you, [&] { got[i] = chats::list_chats(db(), other.id).value(); });
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(got[0].size(), 1u);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0][0].kind, "chat");
  EXPECT_EQ(got[0][0].title, "");
  // Looks at the table itself: equal listings alone wouldn't show a second chat that was made and
  // then left out.
  EXPECT_EQ(q("SELECT COUNT(*) FROM conversations WHERE project_id = '" + other.id + "'"), "1");
}

TEST_F(Chats, ProvisionalTitles) {
  struct Case {
    std::string text;
    std::string title;
  };
  // A title is at most seven words and 48 characters, the ellipsis included. In the third case
  // four words of ten and four spaces make 44, "eee" brings it to 47 and the ellipsis to 48.
  // Characters count, not bytes: 47 x and one é fit whole, while a second é makes 49 and cuts the
  // text to 47 plus the ellipsis.
  const std::vector<Case> cases = {
      {"one  two   three\tfour five  six seven eight nine ten", "one two three four five six seven"},
      {"  Ünïcödé   words ", "Ünïcödé words"},
      {"aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeeeeeeeee", "aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eee…"},
      {std::string(47, 'x') + "é", std::string(47, 'x') + "é"},
      {std::string(47, 'x') + "éé", std::string(47, 'x') + "…"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chats::title_from(c.text), c.title) << c.text;
  }
}

TEST_F(Chats, OnlyThePersonsFirstQualifyingMessageNamesTheChat) {
  say("assistant", "I am the assistant");
  // Text that isn't a string, a missing text, a blank one and one beginning with "Selected:" are
  // stored like other messages but don't name the chat, so the next real message still can.
  ASSERT_TRUE(chats::add_message(db(), chat, "user", boost::json::object{{"text", 12}}));
  ASSERT_TRUE(chats::add_message(db(), chat, "user", boost::json::object{}));
  say("user", "   ");
  say("user", "Selected: Option A");
  EXPECT_EQ(title_of(chat), "/");
  say("user", "one  two   three four five six seven eight nine ten");
  EXPECT_EQ(title_of(chat), "one two three four five six seven/words");
  say("user", "a later message");
  EXPECT_EQ(title_of(chat), "one two three four five six seven/words");
}

TEST_F(Chats, RenamingAndTheNamingJob) {
  const std::string eighty(80, 'n');
  EXPECT_EQ(chats::rename_chat(db(), chat, eighty).value().title, eighty);
  // One over the limit is refused, not shortened, and the name from before stays.
  auto long_one = chats::rename_chat(db(), chat, std::string(81, 'n'));
  ASSERT_FALSE(long_one);
  EXPECT_EQ(refusal(long_one.error()), "Chat names are at most 80 characters");
  EXPECT_EQ(title_of(chat), eighty + "/user");
  // 80 characters of two bytes each are still 80.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "é";
  EXPECT_TRUE(chats::rename_chat(db(), chat, wide));

  EXPECT_EQ(chats::rename_chat(db(), chat, "  Night   shoot ").value().title, "Night shoot");
  EXPECT_EQ(title_of(chat), "Night shoot/user");
  // False is not an error here: the call went through but left the title alone, because a name
  // given by the person wins over the job's.
  EXPECT_FALSE(chats::set_auto_title(db(), chat, "From the model").value());
  EXPECT_EQ(title_of(chat), "Night shoot/user");

  // A blank name is a way to take the name back: title and kind are emptied, and the naming job
  // may set a title again.
  EXPECT_EQ(chats::rename_chat(db(), chat, "    ").value().title, "");
  EXPECT_EQ(title_of(chat), "/");
  EXPECT_FALSE(chats::set_auto_title(db(), chat, "  \t ").value());
  EXPECT_TRUE(chats::set_auto_title(db(), chat, " From  the model ").value());
  EXPECT_EQ(title_of(chat), "From the model/ai");
  // A title the job gave can be replaced by the job; only the person's own name blocks it.
  EXPECT_TRUE(chats::set_auto_title(db(), chat, "Again").value());
}

TEST_F(Chats, ChatsNeedingTitlesHaveAnAnswerAndNoGivenName) {
  const auto answered = new_chat();
  const auto named = new_chat();
  const auto silent = new_chat();
  say("user", "hello there", answered);
  say("assistant", "hi", answered);
  say("assistant", "hi", named);
  ASSERT_TRUE(chats::rename_chat(db(), named, "Mine"));
  say("user", "no answer", silent);
  // The answered chat already has a title from its first words, and that kind still counts as
  // needing one. The named chat has its name, the silent one no answer, and the fixture's own chat
  // no messages.
  EXPECT_EQ(chats::chats_needing_titles(db(), f.id).value(), std::vector<std::string>{answered});
  ASSERT_TRUE(chats::set_auto_title(db(), answered, "Greeting"));
  EXPECT_TRUE(chats::chats_needing_titles(db(), f.id).value().empty());
}

TEST_F(Chats, FirstExchange) {
  EXPECT_FALSE(chats::first_exchange(db(), chat).value());
  // The only message of the person is a "Selected:" one, which doesn't count as a question, so
  // even with an answer there is no exchange.
  say("user", "Selected: A");
  say("assistant", "ok");
  EXPECT_FALSE(chats::first_exchange(db(), chat).value());

  const auto branched = new_chat();
  say("user", "copied question", branched);
  say("assistant", "copied answer", branched);
  // The notice marks where the copied history ends. What stands before it belongs to the source,
  // so the exchange is looked for only after it.
  ASSERT_TRUE(chats::add_message(db(), branched, "notice",
                                 boost::json::object{{"kind", "branched"}, {"from", chat}, {"from_title", "x"}}));
  // The question comes back with its spaces as written; the notice between it and the answer is
  // passed over.
  say("user", "  new question ", branched);
  say("notice", "a notice", branched);
  say("assistant", "new answer", branched);
  EXPECT_EQ(chats::first_exchange(db(), branched).value(), std::make_pair(std::string("  new question "),
                                                                          std::string("new answer")));

  const auto unanswered = new_chat();
  say("user", "anyone?", unanswered);
  // An answer whose text isn't a string leaves the second half empty but doesn't lose the
  // question.
  ASSERT_TRUE(chats::add_message(db(), unanswered, "assistant", boost::json::object{{"text", 3}}));
  EXPECT_EQ(chats::first_exchange(db(), unanswered).value(), std::make_pair(std::string("anyone?"), std::string()));
}

TEST_F(Chats, ChatsBelongToTheirPerson) {
  become("u_ada");
  const auto ada = new_chat();
  EXPECT_EQ(q("SELECT user_id FROM conversations WHERE id = '" + ada + "'"), "u_ada");
  become("u_bob");
  // Ada's chat and an unknown id give Bob the same answer, so he can't tell that hers exists.
  for (const auto& id : {ada, std::string("conv_unknown")}) {
    auto got = chats::get_chat(db(), id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(Error::Kind::NotFound));
    EXPECT_EQ(*got.error().text(), "That chat");
  }
  // Bob's first listing makes his own chat beside Ada's and the local one.
  const auto bobs = chats::list_chats(db(), f.id).value();
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_NE(bobs[0].id, ada);
  EXPECT_NE(bobs[0].id, chat);

  // The chat is Bob's own, so the refusal comes from the project and not from the person.
  auto elsewhere = chats::chat_in_project(db(), film("Other").id, bobs[0].id);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(refusal(elsewhere.error()), "That chat belongs to another project");
  // The kind has to match exactly; a capital letter is enough to be refused.
  auto bad = chats::create_chat(db(), f.id, "Chat");
  ASSERT_FALSE(bad);
  EXPECT_EQ(refusal(bad.error()), "A chat is a chat or a development chat");
  EXPECT_FALSE(chats::create_chat(db(), "prj_missing", "chat"));
  // The fixture's chat, Ada's and Bob's: neither refused creation left a row.
  EXPECT_EQ(q("SELECT COUNT(*) FROM conversations"), "3");
}

TEST_F(Chats, SearchFindsThePersonsOtherChatsOnly) {
  const auto other = new_chat("development");
  ASSERT_TRUE(chats::rename_chat(db(), other, "Budget"));
  say("user", "cut 12 shots", other);
  say("assistant", "12% of the budget", other);
  say("notice", "12 notices", other);
  ASSERT_TRUE(chats::add_message(db(), other, "card", said("12 cards")));
  say("user", "no digits here", other);
  say("user", "12 in the current chat");
  become("u_bob");
  const auto bobs = new_chat();
  say("user", "12 of Bob's", bobs);
  become("local");

  // The spaces around the query don't matter, and neither does the percent sign have to be in the
  // text, since "cut 12 shots" is found too. Left out are the notice, the card, the chat being
  // searched from and Bob's message, though each contains 12.
  const auto hits = chats::search_chats(db(), f.id, " 12% ", chat).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(json::write(chats::to_json(hits[0])),
            fmt::format(R"({{"chat":"Budget","chat_id":"{}","kind":"development","role":"user","text":"cut 12 shots"}})",
                        other));
  EXPECT_EQ(hits[1].role, "assistant");
  EXPECT_EQ(hits[1].text, "12% of the budget");
  // A blank query finds nothing; it isn't taken as matching every message.
  EXPECT_TRUE(chats::search_chats(db(), f.id, "   ", chat).value().empty());
  EXPECT_EQ(chats::search_chats(db(), f.id, "CUT", chat).value().size(), 1u);
}

TEST_F(Chats, SearchKeepsToThirtyHitsOfSixHundredCharacters) {
  const auto other = new_chat();
  std::string wide;
  for (int i = 0; i < 700; ++i) wide += "ж";
  // Each text is 707 characters, 7 for "needle " and 700 of two bytes each, and there are forty of
  // them, so both limits are passed.
  for (int i = 0; i < 40; ++i) say("user", "needle " + wide, other);
  const auto hits = chats::search_chats(db(), f.id, "needle", chat).value();
  ASSERT_EQ(hits.size(), 30u);
  // Measured in characters: a cut at 600 bytes would leave far fewer and might split a letter.
  EXPECT_EQ(quorvella_core::repo::text::length(hits[0].text), 600u);
  EXPECT_TRUE(hits[0].text.starts_with("needle ж"));
}

TEST_F(Chats, ContentThatIsNotJsonReadsAsNullEverywhere) {
  const auto other = new_chat();
  const auto id = say("user", "needle", other);
  say("user", "needle two", other);
  // Cuts the JSON off inside its string, so it can't be parsed but still contains the word
  // searched for.
  sql("UPDATE messages SET blocks_json = '{\"text\": \"needle' WHERE id = '" + id + "'");
  EXPECT_TRUE(chats::get_message(db(), id).value().content.is_null());
  const auto all = chats::messages(db(), other).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].content.is_null());
  // One malformed message must not fail the whole search.
  const auto hits = chats::search_chats(db(), f.id, "needle", chat);
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_EQ(hits.value().size(), 1u);
  // The damaged message has no text to offer, so the question found here can only be the second
  // one.
  EXPECT_FALSE(chats::first_exchange(db(), other).value()->first.empty());
}

TEST_F(Chats, MessagesAreStoredWithSortedKeysAndMarkedUndone) {
  // The keys are given with undo first and come back with image_id first, so equal contents are
  // stored as equal text whatever order they were built in.
  const auto card = chats::add_message(db(), chat, "card",
                                       boost::json::object{{"undo", {{"kind", "x"}}}, {"image_id", "img_1"}})
                        .value();
  EXPECT_EQ(q("SELECT blocks_json FROM messages WHERE id = '" + card + "'"),
            R"({"image_id":"img_1","undo":{"kind":"x"}})");
  // mark_undone takes a transaction, so it can be part of the same atomic step as the changes it
  // stands for. It adds its key and leaves the rest of the content as it was.
  ASSERT_TRUE(db().atomic(
      [&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<void> { return chats::mark_undone(tx, card); }));
  EXPECT_EQ(q("SELECT blocks_json FROM messages WHERE id = '" + card + "'"),
            R"({"image_id":"img_1","undo":{"kind":"x"},"undone":true})");
  const auto m = chats::get_message(db(), card).value();
  EXPECT_EQ(m.chat_id, chat);
  EXPECT_EQ(m.role, "card");
  auto gone = chats::get_message(db(), "msg_missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(*gone.error().text(), "That message");
}

TEST_F(Chats, AFailedMessageLeavesNothing) {
  const auto before = q("SELECT updated_at FROM conversations WHERE id = '" + chat + "'");
  // The title update fails after the insert and the bump went through.
  sql("CREATE TEMP TRIGGER no_titles BEFORE UPDATE OF title ON conversations BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The person's first message also names the chat, which is what sets off the trigger; a message
  // that gave no title would get past it.
  EXPECT_FALSE(chats::add_message(db(), chat, "user", said("hello")));
  // Taken away again so that the refusal below is due to the missing chat alone.
  sql("DROP TRIGGER no_titles");
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), "0");
  // The time of the last change has to be back as well, or the chat would look newer because of a
  // message that doesn't exist.
  EXPECT_EQ(q("SELECT updated_at FROM conversations WHERE id = '" + chat + "'"), before);
  EXPECT_FALSE(chats::add_message(db(), "conv_missing", "user", said("hello")));
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), "0");
}

}  // namespace
