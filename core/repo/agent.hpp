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

}  // namespace quorvella_core::repo::agent

namespace quorvella_base::json {
// Every key required; other keys are ignored.
template <>
struct Decode<quorvella_core::repo::agent::PendingAgentNote> {
  static Read<quorvella_core::repo::agent::PendingAgentNote> read(const boost::json::value& v);
};
}  // namespace quorvella_base::json
