// Pending notes for the model: one per source key and chat, delivered and put back.
#include <gtest/gtest.h>

#include "core/repo/agent.hpp"
#include "tests/core/repo/chat_fixture.hpp"
#include "tests/core/repo/fixed_clock.hpp"

namespace {

namespace agent = quorvella_core::repo::agent;
using namespace std::chrono_literals;
using std::chrono::January;

// Gives the tests short forms for queueing, listing and delivering notes; an empty chat argument
// stands for the fixture's own chat.
class AgentNotes : public quorvella_test::ChatRecords {
 protected:
  void enqueue(const std::string& key, const std::string& text, const std::string& in = "") {
    ASSERT_TRUE(agent::enqueue_agent_note(db(), in.empty() ? chat : in, key, text));
  }
  // "key:text" of the chat's pending notes, in order.
  std::string pending(const std::string& in = "") {
    std::string out;
    const auto notes = agent::pending_agent_notes(db(), in.empty() ? chat : in).value();
    for (const auto& n : notes) {
      out += (out.empty() ? "" : ",") + n.source_key + ":" + n.note;
    }
    return out;
  }
  // Delivery takes two calls: the turn is prepared with the notes, then reported as started under
  // the id it was given. The same notes go to both, and after that they are no longer pending.
  void deliver(const std::vector<agent::PendingAgentNote>& notes) {
    auto turn = agent::prepare_agent_turn(db(), chat, std::nullopt, "s.jsonl", std::nullopt, notes, std::nullopt,
                                          std::nullopt);
    ASSERT_TRUE(turn);
    ASSERT_TRUE(agent::agent_turn_started(db(), turn.value().turn_id, notes));
  }
};

TEST_F(AgentNotes, ASourceKeyGivesOneNotePerChatEver) {
  enqueue("run:1", "Run 1 finished");
  // Queueing a key again succeeds but changes nothing: the first text stays.
  enqueue("run:1", "Run 1 failed");
  const auto other = new_chat();
  enqueue("run:1", "Run 1 for the other chat", other);
  EXPECT_EQ(pending(), "run:1:Run 1 finished");
  EXPECT_EQ(pending(other), "run:1:Run 1 for the other chat");

  const auto notes = agent::pending_agent_notes(db(), chat).value();
  ASSERT_EQ(notes.size(), 1u);
  // The prefix note_ has 5 characters, which leaves 32 for the rest of the id.
  EXPECT_TRUE(notes[0].id.starts_with("note_") && notes[0].id.size() == 37) << notes[0].id;
  deliver(notes);
  EXPECT_EQ(pending(), "");
  // A delivered note still occupies its key, so the same source can't notify this chat twice.
  enqueue("run:1", "Run 1 again");
  EXPECT_EQ(pending(), "");

  const agent::PendingAgentNote unknown{"note_missing", "x", "y"};
  // An id that matches no note is passed over, and the known one still goes back to pending.
  ASSERT_TRUE(agent::restore_agent_notes(db(), std::vector{notes[0], unknown}));
  EXPECT_EQ(pending(), "run:1:Run 1 finished");
  EXPECT_EQ(q("SELECT COUNT(*) FROM agent_pending_notes"), "2");
}

TEST_F(AgentNotes, OlderFirstAndEqualStampsInTheOrderQueued) {
  quorvella_test::FixedClock clock(std::chrono::sys_days{2027y / January / 5}, 10h);
  // The clock stands still, so the three stamps are equal; the keys z, a, m are out of
  // alphabetical order to show that the key doesn't decide.
  enqueue("z", "first");
  enqueue("a", "second");
  enqueue("m", "third");
  // Moving the clock back a day gives the last note queued the oldest stamp, which puts it first.
  clock.set(std::chrono::sys_days{2027y / January / 4}, 10h);
  enqueue("late", "queued last, stamped earliest");
  EXPECT_EQ(pending(), "late:queued last, stamped earliest,z:first,a:second,m:third");
}

TEST_F(AgentNotes, AFailedRestorePutsNoneBack) {
  enqueue("k1", "one");
  enqueue("k2", "two");
  const auto notes = agent::pending_agent_notes(db(), chat).value();
  deliver(notes);
  // The trigger refuses the update of k2 alone. That k1 stays delivered too shows that the restore
  // is all or nothing.
  sql("CREATE TEMP TRIGGER refuse_k2 BEFORE UPDATE ON agent_pending_notes WHEN NEW.source_key = 'k2' "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  auto r = agent::restore_agent_notes(db(), notes);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(quorvella_core::Error::Kind::Db)) << r.error().to_string();
  EXPECT_EQ(q("SELECT group_concat(state) FROM agent_pending_notes"), "delivered,delivered");
}

}  // namespace
