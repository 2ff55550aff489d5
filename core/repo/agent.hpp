#pragma once
// The assistant's local bookkeeping per chat: the provider and model it talks to, the agent
// host's session file, and one journal row per turn, so that a turn cut off by a crash is
// recognised, closed and offered for an explicit retry instead of being replayed.
//
// These tables are never synced; the operations that also write chats, messages, turns and
// steps do so under the caller's origin. Every operation runs on the writing connection, the
// reads included, so it sees a caller's unit of work. The journal's state moves and sequence
// check are single conditional statements: two callers can't both move one row out of an open
// state or record one event number twice.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::repo::agent {

struct AgentChat {
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> session_file;
  // The session file and anchor a branched chat starts from; only when both are set.
  std::optional<std::pair<std::string, std::string>> branch;

  bool operator==(const AgentChat&) const = default;
};

// One note queued for the model; JSON keys "id", "source_key", "note" in that order.
struct PendingAgentNote {
  std::string id;
  std::string source_key;
  std::string note;

  bool operator==(const PendingAgentNote&) const = default;
};

boost::json::value to_json(const PendingAgentNote& n);

struct AgentRecovery {
  std::string turn_id;
  std::optional<std::string> pre_leaf;
  std::vector<PendingAgentNote> notes;  // the ones the crashed turn had consumed, in order
};

struct CrashedAgentTurn {
  std::string turn_id;
  std::string chat_id;

  bool operator==(const CrashedAgentTurn&) const = default;
};

struct PreparedTurn {
  std::string turn_id;
  std::optional<std::string> message_id;  // none when no message was given
};

struct RetryContext {
  std::string root;  // the first turn of the retry chain
  std::optional<std::string> screen_text;
};

// One line of this month's usage; JSON keys in field order.
struct AgentUsageRow {
  std::string provider;
  std::string model;
  std::string job;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double estimated_usd = 0;

  bool operator==(const AgentUsageRow&) const = default;
};

boost::json::value to_json(const AgentUsageRow& r);

// The person's monthly budget in US dollars (0: none) and this month's estimated spend.
struct AgentBudgetStatus {
  double budget_usd = 0;
  double spent_usd = 0;

  bool operator==(const AgentBudgetStatus&) const = default;
};

// The chat's state, made with this computer's default provider and model on first use; later
// changes of the defaults leave existing chats alone.
Result<AgentChat> agent_chat(const db::Conn& c, std::string_view chat_id);
Result<AgentChat> set_agent_model(const db::Conn& c, std::string_view chat_id, std::string_view provider_id,
                                  std::string_view model_id);
// Records the chat's own session, which ends any branch start.
Result<void> set_agent_session(const db::Conn& c, std::string_view chat_id,
                               const std::optional<std::string>& session_file);

// In one unit of work: stores the person's message (when given), closes the chat's open turns
// at their latest step, opens a new turn after the chat's latest message and journals it.
Result<PreparedTurn> prepare_agent_turn(const db::Conn& c, std::string_view chat_id,
                                        const std::optional<boost::json::value>& message,
                                        std::string_view session_file, const std::optional<std::string>& pre_leaf,
                                        std::span<const PendingAgentNote> notes,
                                        const std::optional<std::string>& screen_text,
                                        const std::optional<std::string>& retry_root);
// "prepared" to "running", and the notes handed over marked delivered.
Result<void> agent_turn_started(const db::Conn& c, std::string_view turn_id, std::span<const PendingAgentNote> notes);
// Moves an open turn to any state, or a final one to itself (its end moves); other moves
// change nothing and succeed.
Result<void> agent_turn_state(const db::Conn& c, std::string_view turn_id, std::string_view state);
// True when `seq` is above the turn's highest recorded event number, which it then becomes.
Result<bool> agent_event_sequence(const db::Conn& c, std::string_view turn_id, std::int64_t seq);

// At start: every open turn of every chat as crashed, its chat turn closed, its running steps failed.
Result<std::vector<CrashedAgentTurn>> crashed_agent_turns(const db::Conn& c);
// Before a chat's session opens again: the same for that chat's open journal rows.
Result<std::vector<std::string>> crash_open_agent_turns_for_chat(const db::Conn& c, std::string_view chat_id);
// The chat's newest crashed turn not yet recovered, with the notes it had consumed.
Result<std::optional<AgentRecovery>> agent_recovery(const db::Conn& c, std::string_view chat_id);
Result<void> mark_agent_recovered(const db::Conn& c, std::string_view turn_id);
// The retry root and screen text of the chat's latest journalled turn.
Result<std::optional<RetryContext>> latest_agent_retry_context(const db::Conn& c, std::string_view chat_id);

// ---- pending notes ----
// A note for the chat's next turn; a source key gives at most one note per chat, ever: once
// queued, queuing it again (also after delivery) keeps the first and succeeds.
Result<void> enqueue_agent_note(const db::Conn& c, std::string_view chat_id, std::string_view source_key,
                                std::string_view note);
// The chat's pending notes, oldest first, equal stamps in the order queued.
Result<std::vector<PendingAgentNote>> pending_agent_notes(const db::Conn& c, std::string_view chat_id);
// Makes the given notes pending again, all or none; unknown ids are skipped.
Result<void> restore_agent_notes(const db::Conn& c, std::span<const PendingAgentNote> notes);

// ---- usage ----
// One model call's report for the current person. A report seen again (same source and
// message) keeps the first figures and succeeds. Refused with "Invalid assistant usage" when
// the job isn't "chat", "brief" or "title", or a figure is negative or not finite.
Result<void> record_agent_usage(const db::Conn& c, std::string_view provider_id, std::string_view model_id,
                                std::string_view job, std::string_view source_id, std::string_view message_id,
                                std::int64_t input_tokens, std::int64_t output_tokens, double estimated_usd);
// The budget from the person's "agent_api_budget_usd" (as stored; anything but a finite,
// non-negative number is none) and the sum of this UTC month's estimates.
Result<AgentBudgetStatus> agent_budget_status(const db::Conn& c);
// This UTC month's usage of the person by provider, model and job, in that order.
Result<std::vector<AgentUsageRow>> agent_usage_this_month(const db::Conn& c);

}  // namespace quorvella_core::repo::agent

namespace quorvella_base::json {
// Every key required; other keys are ignored.
template <>
struct Decode<quorvella_core::repo::agent::PendingAgentNote> {
  static Read<quorvella_core::repo::agent::PendingAgentNote> read(const boost::json::value& v);
};
}  // namespace quorvella_base::json
