// The agent's chat state and turn journal: defaults, state moves, event numbers, crashes and recovery.
#include "core/open/open.hpp"
#include "core/repo/agent.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/work.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/repo/chat_fixture.hpp"
#include "tests/support/migrate_to.hpp"

namespace {

namespace agent = quorvella_core::repo::agent;
namespace chats = quorvella_core::repo::chats;
namespace settings = quorvella_core::repo::settings;
namespace work = quorvella_core::repo::work;
namespace db = quorvella_core::db;
using quorvella_core::Error;
using quorvella_test::refusal;

// Fixture for the turn journal: a test prepares turns, moves them through their states and reads
// the rows back with SQL, because much of what matters (end times, stored notes, untouched rows)
// isn't in the return values. Columns of a row come back joined by `|`, rows by a comma, so the
// expected strings below are literal table contents.
class Agent : public quorvella_test::ChatRecords {
 protected:
  // An empty `in` stands for the fixture's own chat, and without `text` the turn is prepared with
  // no message. Session, leaf and screen text are fixed, and later tests compare against "leaf_1"
  // and "screen", so changing them here breaks those. It throws on failure because gtest's ASSERT
  // macros can't be used in a function that returns a value.
  agent::PreparedTurn prepare(const std::optional<std::string>& text = std::nullopt,
                              const std::vector<agent::PendingAgentNote>& notes = {},
                              const std::optional<std::string>& retry_root = std::nullopt,
                              const std::string& in = "") {
    std::optional<boost::json::value> message;
    if (text) message = said(*text);
    auto p = agent::prepare_agent_turn(db(), in.empty() ? chat : in, message, "session.jsonl", "leaf_1", notes,
                                       "screen", retry_root);
    if (!p) throw std::runtime_error(p.error().to_string());
    return p.value();
  }
  // Gives state and end time together, with `-` for a turn that hasn't ended: a freshly prepared
  // one reads "prepared|-".
  std::string journal(const std::string& turn) const {
    return q("SELECT state, IFNULL(ended_at, '-') FROM agent_turn_journal WHERE turn_id = '" + turn + "'");
  }
  std::string state_of(const std::string& turn) const {
    return q("SELECT state FROM agent_turn_journal WHERE turn_id = '" + turn + "'");
  }
};

// Reading a chat's agent state for the first time stores the defaults of that moment. Changing the
// settings afterwards leaves `chat` on "anthropic", while `later`, first read after the change,
// gets "openai". A refused chat id must not leave a row behind, hence the count of 2 at the end.
TEST_F(Agent, DefaultsAreTakenOnceWhenTheChatIsFirstUsed) {
  EXPECT_EQ(agent::agent_chat(db(), chat).value(),
            (agent::AgentChat{"anthropic", "claude-fable-5-1", std::nullopt, std::nullopt}));
  ASSERT_TRUE(settings::set_setting(db(), "agent_default_provider", "openai"));
  ASSERT_TRUE(settings::set_setting(db(), "agent_default_model", "gpt-x"));
  EXPECT_EQ(agent::agent_chat(db(), chat).value().provider_id, "anthropic");
  const auto later = new_chat();
  EXPECT_EQ(agent::agent_chat(db(), later).value(), (agent::AgentChat{"openai", "gpt-x", std::nullopt, std::nullopt}));

  auto missing = agent::agent_chat(db(), "conv_missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(), "That chat");
  EXPECT_EQ(q("SELECT COUNT(*) FROM agent_chat_state"), "2");
}

TEST_F(Agent, OnlyTheFourProvidersWithAModelAreAccepted) {
  struct Case {
    const char* provider;
    const char* model;
    bool ok;
  };
  // The provider is matched exactly, so "OpenAI" is refused where "openai" gets past the provider
  // check. A model of nothing but blanks counts as empty, yet " m/x " is accepted and comes back
  // with its blanks: the check trims, the stored value doesn't.
  const Case cases[] = {
      {"OpenAI", "gpt", false}, {"azure", "gpt", false},       {"openai", "   ", false},
      {"anthropic", "", false}, {"openrouter", " m/x ", true}, {"google", "g", true},
  };
  for (const auto& c : cases) {
    auto got = agent::set_agent_model(db(), chat, c.provider, c.model);
    ASSERT_EQ(bool(got), c.ok) << c.provider;
    if (c.ok) {
      EXPECT_EQ(got.value().provider_id, c.provider);
      EXPECT_EQ(got.value().model_id, c.model);
    } else {
      EXPECT_EQ(refusal(got.error()), "Choose a supported assistant provider and model");
    }
  }
  // Refused calls changed nothing and accepted ones overwrote the same row, so a single row with
  // the last accepted pair is left.
  EXPECT_EQ(q("SELECT provider_id, model_id FROM agent_chat_state"), "google|g");
}

TEST_F(Agent, TheChatsOwnSessionEndsItsBranchStart) {
  ASSERT_TRUE(agent::agent_chat(db(), chat));
  sql("UPDATE agent_chat_state SET branch_file = 'b.jsonl'");
  // A branch start needs both the file and the anchor; with the file alone the chat reads as
  // having none.
  EXPECT_FALSE(agent::agent_chat(db(), chat).value().branch);
  sql("UPDATE agent_chat_state SET branch_anchor = 'a1'");
  EXPECT_EQ(agent::agent_chat(db(), chat).value().branch, std::make_pair(std::string("b.jsonl"), std::string("a1")));
  // Setting the chat's own session clears both branch columns in the same call. If either stayed,
  // the chat could still look as if it had to start from the other file.
  ASSERT_TRUE(agent::set_agent_session(db(), chat, "own.jsonl"));
  EXPECT_EQ(q("SELECT IFNULL(session_file, '-'), IFNULL(branch_file, '-'), IFNULL(branch_anchor, '-') FROM "
              "agent_chat_state"),
            "own.jsonl|-|-");
  ASSERT_TRUE(agent::set_agent_session(db(), chat, std::nullopt));
  EXPECT_EQ(agent::agent_chat(db(), chat).value().session_file, std::nullopt);
}

TEST_F(Agent, PreparingStoresTheMessageAndJournalsTheTurn) {
  const auto first = prepare("Selected: B");
  ASSERT_TRUE(first.message_id);
  // The message "Selected: B" is stored but gives the chat no title. The next one does, with its
  // outer blanks cut and the inner run of blanks made one.
  EXPECT_EQ(q("SELECT title FROM conversations WHERE id = '" + chat + "'"), "");
  EXPECT_EQ(q("SELECT after_message_id, seq, user_id FROM chat_turns WHERE id = '" + first.turn_id + "'"),
            *first.message_id + "|1|local");
  EXPECT_EQ(q("SELECT state, pending_json, session_file, pre_leaf, screen_text, last_seq FROM agent_turn_journal"),
            "prepared|[]|session.jsonl|leaf_1|screen|0");

  const auto second = prepare("  plan   the night shoot ");
  EXPECT_EQ(q("SELECT title, title_kind FROM conversations WHERE id = '" + chat + "'"), "plan the night shoot|words");
  // The first turn had no steps: closed at its own start.
  EXPECT_EQ(q("SELECT ended_at = started_at FROM chat_turns WHERE id = '" + first.turn_id + "'"), "1");

  // The two steps get fixed times, :05 and :09, so the end of the turn can be told exactly.
  // Preparing the third turn closes the second at its latest step, :09, and not at the time of the
  // call. The second update picks its row by icon, or it would move the first step too.
  ASSERT_TRUE(work::add_step(db(), second.turn_id, {"think", "t", "done", std::nullopt, std::nullopt}));
  sql("UPDATE chat_steps SET at = '2030-01-01T10:00:05.000000000Z'");
  ASSERT_TRUE(work::add_step(db(), second.turn_id, {"read", "r", "running", "c1", std::nullopt}));
  sql("UPDATE chat_steps SET at = '2030-01-01T10:00:09.000000000Z' WHERE icon = 'read'");
  const auto updated = q("SELECT updated_at FROM conversations WHERE id = '" + chat + "'");
  // A turn without a message leaves the chat's `updated_at` alone and hangs after the newest
  // stored message, here the second turn's.
  const auto third = prepare();
  EXPECT_FALSE(third.message_id);
  EXPECT_EQ(q("SELECT ended_at FROM chat_turns WHERE id = '" + second.turn_id + "'"), "2030-01-01T10:00:09.000000000Z");
  EXPECT_EQ(q("SELECT updated_at FROM conversations WHERE id = '" + chat + "'"), updated);
  EXPECT_EQ(q("SELECT after_message_id FROM chat_turns WHERE id = '" + third.turn_id + "'"), *second.message_id);
  EXPECT_EQ(q("SELECT title FROM conversations WHERE id = '" + chat + "'"), "plan the night shoot");
}

// Numbers go on from the highest one ever given, deleted rows included. With five rows and the
// fifth marked deleted, counting live rows or taking their maximum would both give 5 again; the
// next number has to be 6.
TEST_F(Agent, SequenceNumbersSkipDeletedRowsForMessagesTurnsAndSteps) {
  std::string t;
  for (int i = 0; i < 5; ++i) t = prepare(fmt::format("message {}", i)).turn_id;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(work::add_step(db(), t, {"think", "t", "done", std::nullopt, std::nullopt}));
  }
  sql("UPDATE messages SET deleted_at = 'x' WHERE seq = 5");
  sql("UPDATE chat_turns SET deleted_at = 'x' WHERE seq = 5");
  sql("UPDATE chat_steps SET deleted_at = 'x' WHERE seq = 5");
  const auto next = prepare("message 6");
  // `t` is the fifth turn, whose own row was just marked deleted; adding a step to it still works
  // and still counts past the deleted step.
  const auto step = work::add_step(db(), t, {"think", "t", "done", std::nullopt, std::nullopt}).value();
  EXPECT_EQ(q("SELECT seq FROM messages WHERE id = '" + *next.message_id + "'"), "6");
  EXPECT_EQ(q("SELECT seq FROM chat_turns WHERE id = '" + next.turn_id + "'"), "6");
  EXPECT_EQ(q("SELECT seq FROM chat_steps WHERE id = '" + step.id + "'"), "6");
}

// Walks all 36 pairs of states. An open turn (prepared or running) may move to any state; an ended
// one keeps its state and end time unless it is given the state it already has.
TEST_F(Agent, EveryStateMove) {
  const std::vector<std::string> names = {"prepared", "running", "done", "error", "interrupted", "crashed"};
  auto open = [](const std::string& s) { return s == "prepared" || s == "running"; };
  for (const auto& from : names) {
    for (const auto& to : names) {
      const auto t = prepare().turn_id;
      // 'E0' is a marker no clock would write, so the query can tell an end time that was left
      // alone from one that was replaced or cleared.
      sql(fmt::format("UPDATE agent_turn_journal SET state = '{}', ended_at = 'E0' WHERE turn_id = '{}'", from, t));
      ASSERT_TRUE(agent::agent_turn_state(db(), t, to));
      const auto got = q("SELECT state, IFNULL(ended_at, '-') = 'E0', ended_at IS NULL FROM agent_turn_journal "
                         "WHERE turn_id = '" + t + "'");
      std::string want;
      // The two flags are "still E0" and "is null". Running to done gives "done|0|0", a new end
      // time; prepared to running gives "running|0|1", the end time cleared; done to running gives
      // "done|1|0", nothing touched. Done to done takes the first branch, so the end time is
      // stamped again.
      if (open(from) || from == to) {
        want = to + (open(to) ? "|0|1" : "|0|0");  // ended now, or cleared
      } else {
        want = from + "|1|0";  // left as it was
      }
      EXPECT_EQ(got, want) << from << " → " << to;
    }
  }
  // State names are matched exactly, case included, and a bad one is refused before the row
  // changes. An unknown turn, by contrast, is no error: the move succeeds and does nothing.
  for (const char* bad : {"finished", "Done", ""}) {
    const auto t = prepare().turn_id;
    auto r = agent::agent_turn_state(db(), t, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal(r.error()), "Invalid agent turn state");
    EXPECT_EQ(journal(t), "prepared|-");
  }
  EXPECT_TRUE(agent::agent_turn_state(db(), "turn_missing", "done"));
}

TEST_F(Agent, StartingMovesOnlyAPreparedTurnAndDeliversItsNotes) {
  sql("INSERT INTO agent_pending_notes (id, chat_id, source_key, note, state, created_at) VALUES "
      "('n1', '" + chat + "', 'k1', 'one', 'pending', 'x'), ('n2', '" + chat + "', 'k2', 'two', 'delivered', 'x')");
  // One note is pending, one already delivered and n3 has no row at all. Starting the turn must
  // succeed with all three and must not create a row for n3, so just two states come back.
  const std::vector<agent::PendingAgentNote> notes = {{"n1", "k1", "one"}, {"n2", "k2", "two"}, {"n3", "k3", "x"}};
  const auto t = prepare(std::nullopt, notes).turn_id;
  ASSERT_TRUE(agent::agent_turn_started(db(), t, notes));
  EXPECT_EQ(state_of(t), "running");
  EXPECT_EQ(q("SELECT group_concat(state) FROM (SELECT state FROM agent_pending_notes ORDER BY id)"),
            "delivered,delivered");
  ASSERT_TRUE(agent::agent_turn_state(db(), t, "done"));
  // Starting a turn that has already ended reports success but leaves it "done", so a late start
  // can't reopen it.
  ASSERT_TRUE(agent::agent_turn_started(db(), t, {}));
  EXPECT_EQ(state_of(t), "done");
}

// A number is accepted just when it is higher than the stored `last_seq`, which begins at 0. So 0
// is refused, 5 accepted, a second 5 refused, 7 accepted despite the gap and 6 refused. An unknown
// turn answers false, not an error.
TEST_F(Agent, EventNumbersOnlyGrow) {
  const auto t = prepare().turn_id;
  EXPECT_FALSE(agent::agent_event_sequence(db(), t, 0).value());
  EXPECT_TRUE(agent::agent_event_sequence(db(), t, 5).value());
  EXPECT_FALSE(agent::agent_event_sequence(db(), t, 5).value());
  EXPECT_TRUE(agent::agent_event_sequence(db(), t, 7).value());
  EXPECT_FALSE(agent::agent_event_sequence(db(), t, 6).value());
  EXPECT_FALSE(agent::agent_event_sequence(db(), "turn_missing", 9).value());
  EXPECT_EQ(q("SELECT last_seq FROM agent_turn_journal"), "7");
}

TEST_F(Agent, NotesComeBackInOrderAfterACrashUntilRecovered) {
  // The ids are deliberately out of order and one note holds quotes: the journal must keep the
  // order given, not sort it, and the text must survive being written as JSON and read back.
  const std::vector<agent::PendingAgentNote> notes = {{"n2", "brief", "second \"quoted\""}, {"n1", "scene", "first"}};
  const auto older = prepare("one", notes).turn_id;
  EXPECT_EQ(q("SELECT pending_json FROM agent_turn_journal WHERE turn_id = '" + older + "'"),
            R"([{"id":"n2","source_key":"brief","note":"second \"quoted\""},{"id":"n1","source_key":"scene","note":"first"}])");
  EXPECT_EQ(agent::crash_open_agent_turns_for_chat(db(), chat).value(), std::vector<std::string>{older});
  const auto newer = prepare("two").turn_id;
  // This call both crashes the turns still open and returns them. `older` was crashed two steps
  // earlier, so it isn't reported again.
  EXPECT_EQ(agent::crashed_agent_turns(db()).value(), (std::vector<agent::CrashedAgentTurn>{{newer, chat}}));

  // Recovery hands out the newest crashed turn that isn't marked recovered. Marking `newer` brings
  // up `older` with its leaf and notes, and marking that one too leaves nothing to recover.
  auto r = agent::agent_recovery(db(), chat).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->turn_id, newer);
  ASSERT_TRUE(agent::mark_agent_recovered(db(), newer));
  r = agent::agent_recovery(db(), chat).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->turn_id, older);
  EXPECT_EQ(r->pre_leaf, "leaf_1");
  EXPECT_EQ(r->notes, notes);
  ASSERT_TRUE(agent::mark_agent_recovered(db(), older));
  EXPECT_FALSE(agent::agent_recovery(db(), chat).value());
  EXPECT_TRUE(agent::mark_agent_recovered(db(), "turn_missing"));
}

TEST_F(Agent, AMalformedJournalOfNotesIsAJsonError) {
  const auto t = prepare().turn_id;
  ASSERT_TRUE(agent::crash_open_agent_turns_for_chat(db(), chat));
  // In turn: a missing `source_key`, text after the array, an object in place of the array, and a
  // number where the note's text belongs. Each has to surface as a JSON error, so a damaged
  // journal is never taken for one without notes.
  for (const char* bad : {R"([{"id":"n","note":"x"}])", R"([{"id":"n","source_key":"k","note":"x"}] x)", "{}",
                          R"([{"id":"n","source_key":"k","note":7}])"}) {
    sql(fmt::format("UPDATE agent_turn_journal SET pending_json = '{}' WHERE turn_id = '{}'", bad, t));
    auto r = agent::agent_recovery(db(), chat);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(Error::Kind::Json)) << r.error().to_string();
  }
  // Blanks around the array, another key order and an unknown key are all accepted. The braces are
  // doubled because this text is itself a format string; the bad cases above are passed as
  // arguments and need no doubling.
  sql(fmt::format(R"(UPDATE agent_turn_journal SET pending_json = ' [{{"note":"x","extra":1,"source_key":"k","id":"n"}}] ' )"
                  "WHERE turn_id = '{}'",
                  t));
  EXPECT_EQ(agent::agent_recovery(db(), chat).value()->notes, (std::vector<agent::PendingAgentNote>{{"n", "k", "x"}}));
}

TEST_F(Agent, CrashingOneChatTouchesNothingWithoutAnOpenJournalRow) {
  const auto t = prepare().turn_id;
  ASSERT_TRUE(agent::agent_turn_state(db(), t, "done"));
  // Leaves a turn open whose journal row is already done. Crashing goes by the journal, so this
  // turn alone gives it nothing to do and stays open.
  sql("UPDATE chat_turns SET ended_at = NULL");
  EXPECT_TRUE(agent::crash_open_agent_turns_for_chat(db(), chat).value().empty());
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_turns WHERE ended_at IS NULL"), "1");

  // With one open journal row, every open turn of that chat closes, and only its running steps fail.
  const auto other = new_chat();
  const auto elsewhere = prepare(std::nullopt, {}, std::nullopt, other).turn_id;
  const auto open = prepare().turn_id;
  ASSERT_TRUE(work::add_step(db(), open, {"read", "r", "running", "c1", std::nullopt}));
  // Preparing `open` ended the chat's earlier open turn, so `t` is opened again here. The crash
  // then closes both turns but returns just `open`, the one with an open journal row. The single
  // turn still open afterwards is the one in the other chat.
  sql("UPDATE chat_turns SET ended_at = NULL WHERE id = '" + t + "'");
  EXPECT_EQ(agent::crash_open_agent_turns_for_chat(db(), chat).value(), std::vector<std::string>{open});
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_turns WHERE ended_at IS NULL"), "1");
  EXPECT_EQ(q("SELECT state FROM chat_steps"), "failed");
  EXPECT_EQ(state_of(elsewhere), "prepared");
}

TEST_F(Agent, RetryContextNamesTheChainsFirstTurn) {
  EXPECT_FALSE(agent::latest_agent_retry_context(db(), chat).value());
  const auto a = prepare("try").turn_id;
  auto ctx = agent::latest_agent_retry_context(db(), chat).value();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->root, a);
  EXPECT_EQ(ctx->screen_text, "screen");
  // This retry names `a` as its root, so the context must give `a` again and not the retry's own
  // id. Further retries then keep pointing at the same first turn.
  prepare(std::nullopt, {}, a);
  EXPECT_EQ(agent::latest_agent_retry_context(db(), chat).value()->root, a);
}

TEST_F(Agent, AFailedPreparationLeavesNothing) {
  // The trigger makes the journal insert fail, so the message, the turn and the title must all be
  // undone with it. Had they been written outside one transaction, the counts and the title below
  // would show what was left.
  sql("CREATE TEMP TRIGGER no_journal BEFORE INSERT ON agent_turn_journal BEGIN SELECT RAISE(ABORT, 'full'); END");
  const auto open = q("SELECT COUNT(*) FROM chat_turns");
  std::optional<boost::json::value> message = said("hello there");
  EXPECT_FALSE(agent::prepare_agent_turn(db(), chat, message, "s", std::nullopt, {}, std::nullopt, std::nullopt));
  // Dropped before the second attempt, so that its refusal can come from the missing chat alone.
  sql("DROP TRIGGER no_journal");
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_turns"), open);
  EXPECT_EQ(q("SELECT title FROM conversations WHERE id = '" + chat + "'"), "");
  auto missing = agent::prepare_agent_turn(db(), "conv_missing", message, "s", std::nullopt, {}, std::nullopt,
                                           std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(), "That chat");
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), "0");
}

// A child opens the database itself, starts a turn with a done and a running step, and is
// killed; the next start closes what it left open. The parent holds no connection across the
// fork: SQLite's locks must not be shared with a child.
TEST(AgentCrash, ATurnKilledMidwayIsClosedAtTheNextStart) {
  namespace sync = quorvella_core::sync;
  quorvella_test::TempDir dir;
  const auto file = dir / "quorvella.db";
  std::string chat;
  // The handle lives inside this lambda and goes when it returns, which is what leaves the parent
  // without a connection at the fork.
  sync::as_origin(sync::you, [&] {
    auto d = quorvella_core::open::open_account(file).value();
    quorvella_test::exec(*d.conn(),
                         "INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES "
                         "('prj_1', 'Film', 'film', '/nowhere', '/nowhere/context.md', 'x')");
    chat = chats::create_chat(d, "prj_1", "chat").value().id;
  });
  // The pipe carries the turn id and also keeps time: the child writes to it after both steps are
  // stored, so once the parent's read returns an id the rows are in place and the kill can follow.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through `_exit`, never by returning, or it would run on through the parent's
  // tests and exit handlers. The codes 2, 3 and 4 tell which step failed, and the parent prints
  // the status.
  if (child == 0) {
    close(pipe_fds[0]);
    sync::set_thread_origin(sync::assistant);
    auto opened = quorvella_core::open::open_account(file);
    if (!opened) _exit(2);
    const auto& d = opened.value();
    auto t = agent::prepare_agent_turn(d, chat, boost::json::value(boost::json::object{{"text", "go"}}), "s",
                                       std::nullopt, {}, std::nullopt, std::nullopt);
    if (!t || !agent::agent_turn_started(d, t.value().turn_id, {})) _exit(3);
    const auto& id = t.value().turn_id;
    if (!work::add_step(d, id, {"think", "t", "done", std::nullopt, std::nullopt}) ||
        !work::add_step(d, id, {"make", "m", "running", "c1", std::nullopt})) {
      _exit(4);
    }
    (void)!write(pipe_fds[1], id.data(), id.size());
    // Waits with the database still open. SIGKILL can't be caught, so no destructor gets to tidy
    // up the turn.
    for (;;) pause();
  }
  // The parent has to close its own write end first. Otherwise a child that exits early would
  // leave the read waiting for ever instead of returning 0.
  close(pipe_fds[1]);
  std::string turn(64, '\0');
  const auto got = read(pipe_fds[0], turn.data(), turn.size());
  close(pipe_fds[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // Checked after the child is killed and reaped, because a failed ASSERT leaves the test at once
  // and would leave the child paused.
  ASSERT_GT(got, 0);
  turn.resize(static_cast<std::size_t>(got));

  // The start-up reconciliation writes as the program itself.
  sync::detail::SlotGuard as_system(sync::detail::thread_origin(), sync::system);
  auto d = quorvella_core::open::open_account(file).value();
  auto q = [&](const std::string& sql) { return quorvella_test::rows(*d.conn(), sql); };
  // Opening the account doesn't close the turn by itself; the journal still says running until
  // `crashed_agent_turns` is called. That call ends the journal row and the turn and fails the
  // running step, while the finished step keeps its state.
  EXPECT_EQ(q("SELECT state, ended_at IS NULL FROM agent_turn_journal"), "running|1");
  EXPECT_EQ(agent::crashed_agent_turns(d).value(), (std::vector<agent::CrashedAgentTurn>{{turn, chat}}));
  EXPECT_EQ(q("SELECT state, ended_at IS NULL FROM agent_turn_journal"), "crashed|0");
  EXPECT_EQ(q("SELECT ended_at IS NOT NULL FROM chat_turns WHERE id = '" + turn + "'"), "1");
  EXPECT_EQ(q("SELECT group_concat(state, ' ') FROM (SELECT state FROM chat_steps ORDER BY seq)"), "done failed");
  // A second call finds nothing open and reports nothing, yet the turn can still be recovered:
  // being reported and being recovered are separate.
  EXPECT_TRUE(agent::crashed_agent_turns(d).value().empty());
  EXPECT_EQ(agent::agent_recovery(d, chat).value()->turn_id, turn);
}

}  // namespace
