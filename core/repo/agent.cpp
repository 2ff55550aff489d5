/*
 * Keeps the assistant's state per chat in agent_chat_state and takes each turn through
 * agent_turn_journal: inserted as prepared, set running once started, then moved to a final state,
 * or swept to crashed if it is found still open. Preparing a turn also writes its chat_turns row,
 * and the sweeps close turns and fail running steps, so these run in one unit of work each.
 * Recovery reads what the sweeps left, with the notes stored as JSON at preparation, until the
 * turn is stamped as recovered.
 */
#include "core/repo/agent.hpp"

#include <algorithm>
#include <array>

#include <boost/describe/class.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/text.hpp"

namespace quorvella_core::repo::agent {

namespace json = quorvella_base::json;

// These names become the JSON keys that Decode<PendingAgentNote> asks for by hand, so a renamed
// field has to change in both places, and journal rows already stored keep the old key.
BOOST_DESCRIBE_STRUCT(PendingAgentNote, (), (id, source_key, note))

boost::json::value to_json(const PendingAgentNote& n) { return json::to_value(n); }

namespace {

constexpr std::array<std::string_view, 4> providers = {"anthropic", "openai", "google", "openrouter"};
// The first two are the open states. The SQL below spells that pair out again wherever it looks
// for open turns, so another open state would have to be added there too.
constexpr std::array<std::string_view, 6> states = {"prepared", "running", "done", "error", "interrupted", "crashed"};

Result<AgentChat> chat_state_row(const db::Row& row) {
  AgentChat a;
  BOOST_OUTCOME_TRY(a.provider_id, row.get<std::string>("provider_id"));
  BOOST_OUTCOME_TRY(a.model_id, row.get<std::string>("model_id"));
  BOOST_OUTCOME_TRY(a.session_file, row.get<std::optional<std::string>>("session_file"));
  BOOST_OUTCOME_TRY(auto file, row.get<std::optional<std::string>>("branch_file"));
  BOOST_OUTCOME_TRY(auto anchor, row.get<std::optional<std::string>>("branch_anchor"));
  if (file && anchor) a.branch.emplace(std::move(*file), std::move(*anchor));
  return a;
}

// Text that doesn't parse and JSON of the wrong shape both come back as errors, so a damaged
// pending_json makes agent_recovery fail rather than offer a turn without its notes.
Result<std::vector<PendingAgentNote>> notes_of(std::string_view pending_json) {
  auto v = json::parse_strict(pending_json);
  if (!v) return Error(std::move(v).error());
  auto notes = json::decode<std::vector<PendingAgentNote>>(v.value());
  if (!notes) return Error(std::move(notes).error());
  return std::move(notes).value();
}

// Keeps the order given, which notes_of reads back; an empty span is stored as an empty array, not
// as NULL.
std::string notes_text(std::span<const PendingAgentNote> notes) {
  boost::json::array a;
  a.reserve(notes.size());
  for (const auto& n : notes) a.push_back(to_json(n));
  return json::write(a);
}

}  // namespace

Result<AgentChat> agent_chat(const db::Conn& c, std::string_view chat_id) {
  // An error here stops the call before a state row could be inserted for that chat.
  BOOST_OUTCOME_TRY(chats::get_chat(c, chat_id));
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto provider, settings::setting(*w, "agent_default_provider"));
  BOOST_OUTCOME_TRY(auto model, settings::setting(*w, "agent_default_model"));
  // Ignored once the chat has its row, so a repeated call only reads and the defaults fetched
  // above go unused.
  BOOST_OUTCOME_TRY(w->execute(
      "INSERT OR IGNORE INTO agent_chat_state (chat_id, provider_id, model_id) VALUES (?1, ?2, ?3)", chat_id,
      provider.value_or("anthropic"), model.value_or("claude-fable-5-1")));
  BOOST_OUTCOME_TRY(auto found, read::one(*w,
                                          "SELECT provider_id, model_id, session_file, branch_file, branch_anchor "
                                          "FROM agent_chat_state WHERE chat_id = ?1",
                                          chat_state_row, chat_id));
  // INSERT OR IGNORE also skips, without an error, a row that breaks a NOT NULL or CHECK
  // constraint, so the row can still be absent here.
  if (!found) return Error(db::no_row_error());
  return std::move(*found);
}

Result<AgentChat> set_agent_model(const db::Conn& c, std::string_view chat_id, std::string_view provider_id,
                                  std::string_view model_id) {
  // The trim only tests for a blank model id; the text stored below is the one passed in.
  if (std::find(providers.begin(), providers.end(), provider_id) == providers.end() || text::trim(model_id).empty()) {
    return Error::rejected("Choose a supported assistant provider and model");
  }
  // Called for its side effect of creating the row: without it, the UPDATE for a chat not used
  // before would match nothing and still succeed.
  BOOST_OUTCOME_TRY(agent_chat(c, chat_id));
  BOOST_OUTCOME_TRY(c.conn()->execute("UPDATE agent_chat_state SET provider_id = ?2, model_id = ?3 WHERE chat_id = ?1",
                                      chat_id, provider_id, model_id));
  return agent_chat(c, chat_id);
}

Result<void> set_agent_session(const db::Conn& c, std::string_view chat_id,
                               const std::optional<std::string>& session_file) {
  BOOST_OUTCOME_TRY(agent_chat(c, chat_id));
  // An empty `session_file` stores NULL, which leaves the chat with neither a session nor a branch
  // start.
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "UPDATE agent_chat_state SET session_file = ?2, branch_file = NULL, branch_anchor = NULL WHERE chat_id = ?1",
      chat_id, session_file));
  return success();
}

// The order of steps matters. The message goes in first so that the query for the latest message
// finds it, and the open turns are closed before the new one is inserted, since the closing UPDATE
// would otherwise match the new turn as well.
Result<PreparedTurn> prepare_agent_turn(const db::Conn& c, std::string_view chat_id,
                                        const std::optional<boost::json::value>& message,
                                        std::string_view session_file, const std::optional<std::string>& pre_leaf,
                                        std::span<const PendingAgentNote> notes,
                                        const std::optional<std::string>& screen_text,
                                        const std::optional<std::string>& retry_root) {
  return c.atomic([&](db::Tx& tx) -> Result<PreparedTurn> {
    BOOST_OUTCOME_TRY(chats::get_chat(tx, chat_id));
    const auto& w = tx.connection();
    // One stamp for the message, the chat, the turn and the journal row, so they agree on when the
    // turn began.
    const std::string now = db::now();
    PreparedTurn out;
    if (message) {
      BOOST_OUTCOME_TRY(out.message_id, chats::insert_message(w, chat_id, "user", *message, now));
      BOOST_OUTCOME_TRY(w.execute("UPDATE conversations SET updated_at = ?2 WHERE id = ?1", chat_id, now));
      BOOST_OUTCOME_TRY(chats::title_unnamed(w, chat_id, "user", *message));
    }
    // A turn that started at 10:00 with live steps at 10:02 and 10:05 ends at 10:05; with no steps
    // it ends at 10:00, its own start. Only chat_turns changes here: the journal rows of those
    // turns keep their state.
    BOOST_OUTCOME_TRY(w.execute(
        "UPDATE chat_turns SET ended_at = COALESCE((SELECT MAX(s.at) FROM live_chat_steps s WHERE s.turn_id = "
        "chat_turns.id), started_at) WHERE conversation_id = ?1 AND ended_at IS NULL",
        chat_id));
    BOOST_OUTCOME_TRY(auto after, w.query_optional<std::string>(
                                      "SELECT id FROM live_messages WHERE conversation_id = ?1 ORDER BY seq DESC LIMIT 1",
                                      chat_id));
    out.turn_id = new_id("turn");
    // `seq` counts per conversation from 1, so after turns 1, 2 and 3 the new one gets 4. The
    // person is copied from the conversation's row rather than taken from the current_user
    // setting.
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT INTO chat_turns (id, seq, conversation_id, after_message_id, started_at, user_id)\n"
        "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_turns /*all*/ WHERE conversation_id = ?2), ?2, ?3, "
        "?4,\n"
        "(SELECT user_id FROM conversations /*all*/ WHERE id = ?2))",
        out.turn_id, chat_id, after, now));
    // The journal row shares the turn's id, through which the crash sweeps find the turn and its
    // steps. The notes are a copy, so recovery can return them whatever has since happened to
    // their agent_pending_notes rows.
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT INTO agent_turn_journal (turn_id, chat_id, session_file, pre_leaf, pending_json, screen_text, "
        "retry_root, state, started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'prepared', ?8)",
        out.turn_id, chat_id, session_file, pre_leaf, notes_text(notes), screen_text, retry_root, now));
    return out;
  });
}

Result<void> agent_turn_started(const db::Conn& c, std::string_view turn_id, std::span<const PendingAgentNote> notes) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const auto& w = tx.connection();
    // The condition on 'prepared' keeps a late start from reopening a turn that has ended or
    // crashed. Matching no row is not an error, and the notes below are still marked.
    BOOST_OUTCOME_TRY(
        w.execute("UPDATE agent_turn_journal SET state = 'running' WHERE turn_id = ?1 AND state = 'prepared'", turn_id));
    for (const auto& n : notes) {
      BOOST_OUTCOME_TRY(
          w.execute("UPDATE agent_pending_notes SET state = 'delivered' WHERE id = ?1 AND state = 'pending'", n.id));
    }
    return success();
  });
}

Result<void> agent_turn_state(const db::Conn& c, std::string_view turn_id, std::string_view state) {
  if (std::find(states.begin(), states.end(), state) == states.end()) {
    return Error::rejected("Invalid agent turn state");
  }
  // Running to done stamps `ended_at`, and prepared to running leaves it NULL. A row already done
  // accepts done again with a new end, but done to error or back to running matches no row.
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "UPDATE agent_turn_journal SET state = ?2, ended_at = CASE WHEN ?2 IN ('prepared', 'running') THEN NULL ELSE ?3 "
      "END WHERE turn_id = ?1 AND (state IN ('prepared', 'running') OR state = ?2)",
      turn_id, state, db::now()));
  return success();
}

Result<bool> agent_event_sequence(const db::Conn& c, std::string_view turn_id, std::int64_t seq) {
  // With `last_seq` at 7, events 8 and 12 each update the row and give true, so gaps are accepted;
  // 7 and 5 give false, as does a turn without a journal row.
  BOOST_OUTCOME_TRY(int changed,
                    c.conn()->execute("UPDATE agent_turn_journal SET last_seq = ?2 WHERE turn_id = ?1 AND last_seq < ?2",
                                      turn_id, seq));
  return changed == 1;
}

Result<std::vector<CrashedAgentTurn>> crashed_agent_turns(const db::Conn& c) {
  return c.atomic([&](db::Tx& tx) -> Result<std::vector<CrashedAgentTurn>> {
    const auto& w = tx.connection();
    // Read before the UPDATE, after which no row would be left in an open state to select. The
    // shared unit of work makes this list the same rows that are then crashed.
    BOOST_OUTCOME_TRY(auto open,
                      read::all(w, "SELECT turn_id, chat_id FROM agent_turn_journal WHERE state IN ('prepared', 'running')",
                                [](const db::Row& row) -> Result<CrashedAgentTurn> {
                                  CrashedAgentTurn t;
                                  BOOST_OUTCOME_TRY(t.turn_id, row.get<std::string>(0));
                                  BOOST_OUTCOME_TRY(t.chat_id, row.get<std::string>(1));
                                  return t;
                                }));
    // Must come before the two updates below, which pick their turns by the state 'crashed' and
    // would otherwise miss the ones crashed in this call.
    BOOST_OUTCOME_TRY(w.execute(
        "UPDATE agent_turn_journal SET state = 'crashed', ended_at = ?1 WHERE state IN ('prepared', 'running')",
        db::now()));
    // Every crashed row, so a turn crashed earlier whose turn or steps stayed open is closed too.
    BOOST_OUTCOME_TRY(w.execute(
        "UPDATE chat_turns SET ended_at = ?1 WHERE ended_at IS NULL AND id IN (SELECT turn_id FROM agent_turn_journal "
        "WHERE state = 'crashed')",
        db::now()));
    BOOST_OUTCOME_TRY(w.execute(
        "UPDATE chat_steps SET state = 'failed', at = ?1 WHERE state = 'running' AND turn_id IN (SELECT turn_id FROM "
        "agent_turn_journal WHERE state = 'crashed')",
        db::now()));
    return open;
  });
}

Result<std::vector<std::string>> crash_open_agent_turns_for_chat(const db::Conn& c, std::string_view chat_id) {
  return c.atomic([&](db::Tx& tx) -> Result<std::vector<std::string>> {
    const auto& w = tx.connection();
    BOOST_OUTCOME_TRY(auto open, runs::first_texts(w,
                                                   "SELECT turn_id FROM agent_turn_journal WHERE chat_id = ?1 AND "
                                                   "state IN ('prepared', 'running')",
                                                   chat_id));
    // Returns before any write, whereas crashed_agent_turns runs its updates even when it found no
    // open turn.
    if (open.empty()) return open;
    BOOST_OUTCOME_TRY(w.execute(
        "UPDATE agent_turn_journal SET state = 'crashed', ended_at = ?2 WHERE chat_id = ?1 AND state IN ('prepared', "
        "'running')",
        chat_id, db::now()));
    // Closes every open turn of the chat, with or without a journal row; the sweep over all chats
    // closes only those whose journal row is crashed.
    BOOST_OUTCOME_TRY(w.execute("UPDATE chat_turns SET ended_at = ?2 WHERE conversation_id = ?1 AND ended_at IS NULL",
                                chat_id, db::now()));
    // Covers all crashed turns of the chat, so steps left running by an earlier crash are failed
    // too.
    BOOST_OUTCOME_TRY(w.execute(
        "UPDATE chat_steps SET state = 'failed', at = ?2 WHERE state = 'running' AND turn_id IN (SELECT turn_id FROM "
        "agent_turn_journal WHERE chat_id = ?1 AND state = 'crashed')",
        chat_id, db::now()));
    return open;
  });
}

Result<std::optional<AgentRecovery>> agent_recovery(const db::Conn& c, std::string_view chat_id) {
  struct Row {
    std::string turn_id;
    std::optional<std::string> pre_leaf;
    std::string pending_json;
  };
  // Of two turns with the same `started_at`, the one inserted later wins. Once that turn is marked
  // recovered, the next call can return an older crashed turn that is still unmarked.
  BOOST_OUTCOME_TRY(auto found, read::one(*c.read(),
                                          "SELECT turn_id, pre_leaf, pending_json FROM agent_turn_journal WHERE "
                                          "chat_id = ?1 AND state = 'crashed' AND recovered_at IS NULL ORDER BY "
                                          "started_at DESC, rowid DESC LIMIT 1",
                                          [](const db::Row& row) -> Result<Row> {
                                            Row r;
                                            BOOST_OUTCOME_TRY(r.turn_id, row.get<std::string>(0));
                                            BOOST_OUTCOME_TRY(r.pre_leaf, row.get<std::optional<std::string>>(1));
                                            BOOST_OUTCOME_TRY(r.pending_json, row.get<std::string>(2));
                                            return r;
                                          },
                                          chat_id));
  if (!found) return std::optional<AgentRecovery>{};
  BOOST_OUTCOME_TRY(auto notes, notes_of(found->pending_json));
  return std::optional<AgentRecovery>(
      AgentRecovery{std::move(found->turn_id), std::move(found->pre_leaf), std::move(notes)});
}

Result<void> mark_agent_recovered(const db::Conn& c, std::string_view turn_id) {
  // The state isn't checked: an unknown turn changes nothing and succeeds, and a second call moves
  // the stamp.
  BOOST_OUTCOME_TRY(
      c.conn()->execute("UPDATE agent_turn_journal SET recovered_at = ?2 WHERE turn_id = ?1", turn_id, db::now()));
  return success();
}

Result<std::optional<RetryContext>> latest_agent_retry_context(const db::Conn& c, std::string_view chat_id) {
  // A first turn T1 has no `retry_root` and gives T1. When T2 is prepared with that root, it gives
  // T1 as well, so a chain of retries keeps pointing at its first turn.
  return read::one(*c.read(),
                   "SELECT COALESCE(retry_root, turn_id), screen_text FROM agent_turn_journal WHERE chat_id = ?1 "
                   "ORDER BY rowid DESC LIMIT 1",
                   [](const db::Row& row) -> Result<RetryContext> {
                     RetryContext r;
                     BOOST_OUTCOME_TRY(r.root, row.get<std::string>(0));
                     BOOST_OUTCOME_TRY(r.screen_text, row.get<std::optional<std::string>>(1));
                     return r;
                   },
                   chat_id);
}

}  // namespace quorvella_core::repo::agent

namespace quorvella_base::json {

using quorvella_core::repo::agent::PendingAgentNote;

// Stops at the first key that can't be read, and in notes_of that one note fails the whole array.
Read<PendingAgentNote> Decode<PendingAgentNote>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "PendingAgentNote", 3));
  BOOST_OUTCOME_TRY(auto id, f.required<std::string>("id"));
  BOOST_OUTCOME_TRY(auto source_key, f.required<std::string>("source_key"));
  BOOST_OUTCOME_TRY(auto note, f.required<std::string>("note"));
  return PendingAgentNote{std::move(id), std::move(source_key), std::move(note)};
}

}  // namespace quorvella_base::json
