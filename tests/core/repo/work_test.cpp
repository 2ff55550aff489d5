// Turns and work steps: how long a turn worked, what the page gets back, and how turns end.
#include "core/repo/work.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "tests/core/repo/chat_fixture.hpp"

namespace {

namespace json = quorvella_base::json;
namespace work = quorvella_core::repo::work;
using quorvella_core::Error;

// The turn and step helpers write rows directly, because the tests need exact times and states
// that the calls under test would set by themselves.
class Work : public quorvella_test::ChatRecords {
 protected:
  // A turn of the chat started at `start` ("10:00:00.000") and ended at `end` ("" while open).
  std::string turn(const std::string& start, const std::string& end = "", const std::string& in = "") {
    // Turns and steps draw from one counter, so a turn, a step and another step get 1, 2 and 3.
    // Numbers rise within a test but don't start at 1 for each turn, which the copy test relies
    // on.
    const std::string id = fmt::format("turn_{}", ++n_);
    // An open turn needs a real NULL in ended_at, so the quotes are added with the value and not
    // written in the statement.
    sql(fmt::format(
        "INSERT INTO chat_turns (id, seq, conversation_id, started_at, ended_at, user_id) VALUES ('{}', {}, '{}', "
        "'{}', {}, 'local')",
        id, n_, in.empty() ? chat : in, day(start), end.empty() ? "NULL" : "'" + day(end) + "'"));
    return id;
  }
  // A step of the turn written at `at`.
  std::string step(const std::string& turn, const std::string& at, const std::string& state = "done",
                   const std::string& tool = "") {
    // The number follows the order of the calls, while the time is free, so a test can store a
    // later step before an earlier one.
    const std::string id = fmt::format("step_{}", ++n_);
    sql(fmt::format(
        "INSERT INTO chat_steps (id, seq, turn_id, tool_use_id, icon, title, state, at, user_id) VALUES ('{}', {}, "
        "'{}', {}, 'think', 't', '{}', '{}', 'local')",
        id, n_, turn, tool.empty() ? "NULL" : "'" + tool + "'", state, day(at)));
    return id;
  }
  static std::string day(const std::string& time) { return "2024-05-01T" + time + "Z"; }
  std::string states(const std::string& turn) const {
    // The inner query sorts by seq first, so the states are joined in the order in which the steps
    // were added.
    return q("SELECT group_concat(state, ' ') FROM (SELECT state FROM chat_steps WHERE turn_id = '" + turn +
             "' ORDER BY seq)");
  }

 private:
  int n_ = 0;
};

TEST(SecsBetween, RoundsHalvesAwayAndNeverShowsLessThanOne) {
  struct Case {
    const char* start;
    const char* end;
    std::int64_t secs;
  };
  // 2.5 s rounds up to 3 and 2.49 s down to 2. Offsets count: 10:00:00+02:00 is 08:00:00Z, which
  // leaves 10 s. Times that don't read, a date that doesn't exist and an end before the start all
  // give 1, the same floor that lifts 0.4 s.
  const Case cases[] = {
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.400Z", 1},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:02.5Z", 3},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:02.49Z", 2},
      {"2024-05-01T10:00:00.000000000Z", "2024-05-01T10:01:40.000000000Z", 100},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:10Z", 10},
      {"2024-12-31T23:59:59Z", "2025-01-01T00:00:04Z", 5},
      {"yesterday", "2024-05-01T10:00:09Z", 1},
      {"2024-05-01T10:00:00Z", "2024-05-01 10:00:09", 1},
      {"2024-02-30T10:00:00Z", "2024-03-01T10:00:00Z", 1},
      {"2024-05-01T10:00:09Z", "2024-05-01T10:00:00Z", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(work::secs_between(c.start, c.end), c.secs) << c.start << " → " << c.end;
}

TEST_F(Work, ChatWorkLeavesOutTurnsWithoutLiveStepsAndRunsOpenTurnsToTheirNewestStep) {
  EXPECT_TRUE(work::chat_work(db(), chat).value().empty());
  const auto ended = turn("10:00:00", "10:00:02.5");
  step(ended, "10:00:01");
  const auto empty = turn("10:01:00", "10:01:05");
  const auto hidden = turn("10:02:00", "10:02:05");
  sql("UPDATE chat_steps SET deleted_at = 'x' WHERE id = '" + step(hidden, "10:02:01") + "'");
  const auto open = turn("10:03:00");
  // The newest step by time is stored first. The open turn must last until 10:03:09, so 9 seconds;
  // taking the step stored last would give 4.
  const auto late = step(open, "10:03:09");
  step(open, "10:03:04", "running", "call_1");
  const auto other = new_chat();
  step(turn("10:04:00", "10:05:00", other), "10:04:01");

  const auto got = work::chat_work(db(), chat).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, ended);
  EXPECT_EQ(got[0].seconds, 3);
  EXPECT_FALSE(got[0].open);
  EXPECT_EQ(got[1].id, open);
  EXPECT_TRUE(got[1].open);
  EXPECT_EQ(got[1].seconds, 9);
  // Steps keep the order in which they were stored, not that of their times, so the one at
  // 10:03:09 comes before the one at 10:03:04.
  ASSERT_EQ(got[1].steps.size(), 2u);
  EXPECT_EQ(got[1].steps[0].id, late);
  // Empty values are written as null rather than left out, and the tool call's id of the second
  // step isn't passed on.
  EXPECT_EQ(json::write(work::to_json(got[1])),
            fmt::format(R"({{"id":"{}","after":null,"seconds":9,"open":true,"steps":[)"
                        R"({{"id":"{}","icon":"think","title":"t","detail":null,"state":"done"}},)"
                        R"({{"id":"{}","icon":"think","title":"t","detail":null,"state":"running"}}]}})",
                        open, late, got[1].steps[1].id));
  (void)empty;
}

TEST_F(Work, StepsAreAddedFinishedAndSettled) {
  const auto t = turn("10:00:00");
  const auto thinking = work::add_step(db(), t, {"think", "Thinking", "running", std::nullopt, "hmm"}).value();
  EXPECT_EQ(thinking.detail, "hmm");
  const auto call = work::add_step(db(), t, {"read", "Reading", "running", "call_1", std::nullopt}).value();
  work::add_step(db(), t, {"look", "Looking", "failed", "call_2", std::nullopt}).value();
  work::add_step(db(), t, {"make", "Making", "running", "call_3", std::nullopt}).value();
  // Only running steps that belong to a call are listed. The thinking step runs too but has no
  // call id, and call_2 has already failed.
  EXPECT_EQ(work::running_calls(db(), t).value(), (std::vector<std::string>{"call_1", "call_3"}));

  // Finishing finds its step by the call id. An unknown id, or none at all, gives an empty answer
  // and no error.
  EXPECT_FALSE(work::finish_step(db(), t, {"read", "Read", "done", "call_9", std::nullopt}).value());
  EXPECT_FALSE(work::finish_step(db(), t, {"read", "Read", "done", std::nullopt, std::nullopt}).value());
  const auto done = work::finish_step(db(), t, {"read", "Read it", "done", "call_1", "a.pdf"}).value();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (work::Step{call.id, "read", "Read it", "a.pdf", "done"}));
  // Finishing changes the step in place: it keeps its id and its number 2, so it doesn't move to
  // the end of the turn.
  EXPECT_EQ(q("SELECT user_id, seq FROM chat_steps WHERE id = '" + call.id + "'"), "local|2");

  ASSERT_TRUE(work::end_turn(db(), t, false));
  // Ending with false turns the two steps still running into done and leaves the failed one as it
  // was.
  EXPECT_EQ(states(t), "done done failed done");
  const auto first_end = q("SELECT ended_at FROM chat_turns WHERE id = '" + t + "'");
  EXPECT_NE(first_end, "-");
  // A step that arrives after the end is still accepted. The second call settles it as failed
  // because it passes true, but steps already settled and the first end time stay the same.
  work::add_step(db(), t, {"make", "Late", "running", "call_4", std::nullopt}).value();
  ASSERT_TRUE(work::end_turn(db(), t, true));
  EXPECT_EQ(q("SELECT ended_at FROM chat_turns WHERE id = '" + t + "'"), first_end);
  EXPECT_EQ(states(t), "done done failed done failed");
  ASSERT_TRUE(work::end_turn(db(), t, false));
  EXPECT_EQ(states(t), "done done failed done failed");
}

// A turn that doesn't exist and a state the table doesn't know both come back as database errors,
// and neither leaves a row behind. Reading an unknown step is an error as well, not an empty
// answer.
TEST_F(Work, BadStepsAreRefusedByTheTable) {
  auto orphan = work::add_step(db(), "turn_missing", {"think", "t", "running", std::nullopt, std::nullopt});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().is(Error::Kind::Db));
  auto odd = work::add_step(db(), turn("10:00:00"), {"think", "t", "paused", std::nullopt, std::nullopt});
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().is(Error::Kind::Db));
  auto missing = work::get_step(db(), "step_missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::Db));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_steps"), "0");
}

TEST_F(Work, CopyWorkRenumbersTheCopiedTurns) {
  sql("INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id) VALUES "
      "('msg_a', 1, '" + chat + "', 'user', '{}', 'x', 'local'), ('msg_b', 2, '" + chat +
      "', 'user', '{}', 'x', 'local'), ('msg_c', 3, '" + chat + "', 'user', '{}', 'x', 'local')");
  const auto none = turn("09:00:00", "09:00:01");
  step(none, "09:00:01");
  const auto a = turn("10:00:00");
  step(a, "10:00:03", "running", "call_1");
  step(a, "10:00:04", "failed");
  const auto c = turn("11:00:00", "11:00:05");
  step(c, "11:00:01");
  // Only turns placed after a message in the pairs are copied. The first turn has no message and
  // msg_c has no pair, so of the three turns just this one goes over.
  sql("UPDATE chat_turns SET after_message_id = 'msg_a' WHERE id = '" + a + "'");
  sql("UPDATE chat_turns SET after_message_id = 'msg_c' WHERE id = '" + c + "'");
  const auto target = new_chat();
  const std::vector<std::pair<std::string, std::string>> pairs = {{"msg_a", "msg_a2"}, {"msg_b", "msg_b2"}};
  // copy_work is given a bare connection, so the caller supplies the unit around it.
  ASSERT_TRUE(db().atomic([&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<void> {
    return work::copy_work(tx.connection(), chat, target, pairs);
  }));
  // Turn 3 becomes number 1 and follows the new message. The source is still open, but the copy is
  // closed, with its end equal to its start.
  EXPECT_EQ(q("SELECT seq, after_message_id, started_at = ended_at FROM chat_turns WHERE conversation_id = '" +
              target + "'"),
            "1|msg_a2|1");
  // Steps 4 and 5 become 1 and 2 and keep their times. The running one is copied as done, and the
  // failed one stays failed.
  EXPECT_EQ(q("SELECT s.seq, s.state, s.at FROM chat_steps s JOIN chat_turns t ON t.id = s.turn_id WHERE "
              "t.conversation_id = '" + target + "' ORDER BY s.seq"),
            "1|done|" + day("10:00:03") + ",2|failed|" + day("10:00:04"));
  const auto empty = new_chat();
  EXPECT_TRUE(db().atomic([&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<void> {
    return work::copy_work(tx.connection(), chat, empty, {});
  }));
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_turns WHERE conversation_id = '" + empty + "'"), "0");
}

}  // namespace
