// Branching a chat at a message: the copied history and work, the notice, the agent state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/work.hpp"
#include "tests/core/repo/chat_fixture.hpp"

namespace {

namespace agent = quorvella_core::repo::agent;
namespace chats = quorvella_core::repo::chats;
namespace work = quorvella_core::repo::work;
using quorvella_core::Error;
using quorvella_test::refusal;

// The helpers that return a value throw when the call under them fails, so a broken set-up ends
// the test instead of passing on an empty id. In step, ASSERT_TRUE records the failure but returns
// only from step itself, so the calling test runs on.
class Branch : public quorvella_test::ChatRecords {
 protected:
  // The person's message with the turn that answers it.
  std::pair<std::string, std::string> ask(const std::string& text) {
    // The path given here is not what a branch later starts from:
    // WithoutASessionFileTheBranchHasNoStartingPoint asks the same way and still finds no
    // branch_file. Only set_agent_session makes the difference in these tests.
    auto p = agent::prepare_agent_turn(db(), chat, said(text), "s.jsonl", std::nullopt, {}, std::nullopt,
                                       std::nullopt);
    if (!p) throw std::runtime_error(p.error().to_string());
    return {*p.value().message_id, p.value().turn_id};
  }
  std::string answer(const std::string& text, const std::optional<std::string>& anchor) {
    boost::json::object content{{"text", text}};
    // Without an anchor the key is left out of the content instead of being stored as null.
    if (anchor) content["anchor"] = *anchor;
    auto id = chats::add_message(db(), chat, "assistant", content);
    if (!id) throw std::runtime_error(id.error().to_string());
    return id.value();
  }
  void step(const std::string& turn, const std::string& state, const std::string& title) {
    ASSERT_TRUE(work::add_step(db(), turn, {"read", title, state, "call_" + title, std::nullopt}));
  }
  std::string branch(const std::string& at) {
    auto b = chats::branch_chat(db(), chat, at);
    if (!b) throw std::runtime_error(b.error().to_string());
    return b.value().id;
  }
  // "seq|role|text" of the chat's messages in order.
  std::string history(const std::string& of) const {
    // A notice made by branching has no text key, so json_extract gives NULL and IFNULL shows its
    // whole JSON instead. Deleted rows aren't filtered out, so a removed message copied by mistake
    // would show up here.
    return q(fmt::format("SELECT seq, role, IFNULL(json_extract(blocks_json, '$.text'), blocks_json) FROM messages "
                         "WHERE conversation_id = '{}' ORDER BY seq",
                         of));
  }
  std::string state_of(const std::string& of) const {
    // A dash stands for NULL, which keeps an unset file or anchor apart from an empty one.
    return q(fmt::format("SELECT provider_id, model_id, IFNULL(session_file, '-'), IFNULL(branch_file, '-'), "
                         "IFNULL(branch_anchor, '-') FROM agent_chat_state WHERE chat_id = '{}'",
                         of));
  }
};

TEST_F(Branch, ABranchCopiesTheHistoryUpToTheMessageWithItsWork) {
  ASSERT_TRUE(agent::set_agent_model(db(), chat, "openai", "gpt-x"));
  ASSERT_TRUE(agent::set_agent_session(db(), chat, "sess.jsonl"));
  const auto [m1, t1] = ask("first question");
  step(t1, "done", "looked");
  const auto a1 = answer("first answer", "anc_1");
  // Takes seq 3 in the source and keeps it after the deletion, so the second question is 4 there.
  // The branch has to close that hole: the question becomes 3 in the copy.
  const auto gap = say("notice", "a notice that was removed");
  sql("UPDATE messages SET deleted_at = 'x' WHERE id = '" + gap + "'");
  const auto [m2, t2] = ask("second question");
  step(t2, "done", "read");
  step(t2, "running", "still");
  const auto a2 = answer("second answer", "anc_2");
  // Comes after both messages branched at below, so neither its message nor its turn may turn up
  // in a branch.
  const auto [m3, t3] = ask("third question");
  // Read once the source has its last message, to be compared again after the three branches.
  const auto source_messages = history(chat);
  const auto source_title = q("SELECT title FROM conversations WHERE id = '" + chat + "'");

  // At an answer: everything before it, the turns under copied messages, no later turn.
  sql("UPDATE chat_turns SET ended_at = NULL WHERE id = '" + t2 + "'");
  const auto at_answer = branch(a2);
  EXPECT_EQ(history(at_answer),
            "1|user|first question,2|assistant|first answer,3|user|second question,4|assistant|second answer,"
            "5|notice|" +
                fmt::format(R"({{"from":"{}","from_title":"{}","kind":"branched"}})", chat, source_title));
  // Copies carry ids of their own, so a later change to one row by its id stays in one chat.
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE conversation_id = '" + at_answer +
              "' AND id IN (SELECT id FROM messages WHERE conversation_id = '" + chat + "')"),
            "0");
  // Copies are paired with their originals by content, which works because each text in the chat
  // is different. The notice has no original and is left out, so four ones mean that the four
  // copied messages kept their times.
  EXPECT_EQ(q(fmt::format("SELECT n.created_at = o.created_at FROM messages n JOIN messages o ON o.conversation_id = "
                          "'{}' AND o.blocks_json = n.blocks_json WHERE n.conversation_id = '{}' AND n.role != 'notice'",
                          chat, at_answer)),
            "1,1,1,1");
  // The open turn is copied as ended at its start, its running step as done.
  EXPECT_EQ(q(fmt::format("SELECT t.seq, m.seq, t.ended_at = t.started_at, (SELECT group_concat(s.title || ':' || "
                          "s.state) FROM chat_steps s WHERE s.turn_id = t.id) FROM chat_turns t JOIN messages m ON "
                          "m.id = t.after_message_id WHERE t.conversation_id = '{}' ORDER BY t.seq",
                          at_answer)),
            "1|1|0|looked:done,2|3|1|read:done,still:done");
  // The source's session file goes to branch_file, not session_file, so the branch has a place to
  // start from but no session of its own yet. The anchor is that of the last copied answer.
  EXPECT_EQ(state_of(at_answer), "openai|gpt-x|-|sess.jsonl|anc_2");
  // The branch starts unnamed, with an empty title and title kind, though its source has messages
  // that could name it.
  EXPECT_EQ(q("SELECT title, title_kind, branched_from, user_id FROM conversations WHERE id = '" + at_answer + "'"),
            "||" + chat + "|local");
  EXPECT_EQ(chats::chats_of(db(), f.id).value().front().id, at_answer);

  // At a person's message: its turn comes along, the answer after it doesn't.
  const auto at_question = branch(m2);
  EXPECT_EQ(q("SELECT group_concat(seq || role) FROM messages WHERE conversation_id = '" + at_question + "'"),
            "1user,2assistant,3user,4notice");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_turns WHERE conversation_id = '" + at_question + "'"), "2");
  EXPECT_EQ(state_of(at_question), "openai|gpt-x|-|sess.jsonl|anc_1");

  // At the first message: that message and the notice.
  const auto at_first = branch(m1);
  EXPECT_EQ(q("SELECT group_concat(seq || role) FROM messages WHERE conversation_id = '" + at_first + "'"),
            "1user,2notice");
  // No answer is copied, so there is no anchor, and the session file is left out with it. The
  // provider and model still come along.
  EXPECT_EQ(state_of(at_first), "openai|gpt-x|-|-|-");

  // Three branches later the source has the same messages and its three turns: branching copies
  // and doesn't move.
  EXPECT_EQ(history(chat), source_messages);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_turns WHERE conversation_id = '" + chat + "'"), "3");
}

TEST_F(Branch, WithoutASessionFileTheBranchHasNoStartingPoint) {
  ask("question");
  // The answer has an anchor, but an anchor means nothing without a file to find it in, so the
  // branch gets neither.
  const auto a = answer("answer", "anc_1");
  const auto b = branch(a);
  EXPECT_EQ(state_of(b), "anthropic|claude-fable-5-1|-|-|-");
  // One row for the source and one for the branch, which gets its state even with no starting
  // point.
  EXPECT_EQ(q("SELECT COUNT(*) FROM agent_chat_state"), "2");
}

TEST_F(Branch, AMessageOfAnotherChatOrNoneIsRefusedAndNothingIsWritten) {
  const auto mine = say("user", "here");
  const auto other = new_chat();
  const auto theirs = say("user", "there", other);
  const auto removed = say("user", "gone");
  sql("UPDATE messages SET deleted_at = 'x' WHERE id = '" + removed + "'");
  // Called before the counts are taken, so any row it writes isn't mistaken for one written by a
  // refused branch.
  ASSERT_TRUE(agent::agent_chat(db(), chat));
  // The outbox is counted too, so a refusal that left only a queued change behind would still be
  // noticed.
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM conversations), (SELECT COUNT(*) FROM messages), "
      "(SELECT COUNT(*) FROM agent_chat_state), (SELECT COUNT(*) FROM chat_turns), (SELECT COUNT(*) FROM sync_outbox)";
  const auto before = q(counts);
  // A message of another chat, a deleted one and one that never existed get the same answer.
  for (const auto& at : {theirs, removed, std::string("msg_missing")}) {
    auto r = chats::branch_chat(db(), chat, at);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(refusal(r.error()), "That message isn't in this chat");
  }
  // The message is a real one, so the refusal can only be about the chat.
  auto unknown = chats::branch_chat(db(), "conv_missing", mine);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(Error::Kind::NotFound));
  EXPECT_EQ(*unknown.error().text(), "That chat");
  EXPECT_EQ(q(counts), before);

  // Another person's chat is none of this person's.
  ASSERT_TRUE(quorvella_core::repo::settings::set_setting(db(), "user_id", "usr_other"));
  // Counted again because changing the setting may itself write; only the branch call lies between
  // this count and the next.
  const auto signed_in = q(counts);
  // Chat and message both exist and worked for their owner's id; the answer is the one given for a
  // missing chat, so it doesn't tell that the chat is there.
  auto foreign = chats::branch_chat(db(), chat, mine);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(*foreign.error().text(), "That chat");
  EXPECT_EQ(q(counts), signed_in);
}

}  // namespace
