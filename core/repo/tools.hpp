#pragma once
// The idempotency ledger of the assistant's film tool calls (`tool_calls`, local, never
// synced). A call that changes the film is reserved before it runs and its result stored
// after, so a call the agent host delivers again (same id, turn, tool and arguments) is
// answered from the stored result, and one whose result was never stored (the program stopped
// in between) is known to be uncertain instead of being run twice.
//
// A call id is unique within a film and a chat. Reserving inserts first and reads only when
// the row already stood, in one unit of work on the writer, so of two deliveries of one call
// exactly one gets `Reserved`; storing a result applies only to a pending row, so a result is
// stored at most once.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/db/conn.hpp"

namespace quorvella_core::repo::tools {

namespace reservation {
// New: held as pending; run the tool, then `complete_tool_call`.
struct Reserved {
  bool operator==(const Reserved&) const = default;
};
// Completed before: answer with the stored result, run nothing.
struct Completed {
  boost::json::value result;
  bool operator==(const Completed&) const = default;
};
// Reserved before, its result never stored: run nothing, the outcome is uncertain.
struct Unfinished {
  bool operator==(const Unfinished&) const = default;
};
}  // namespace reservation

using ToolReservation = std::variant<reservation::Reserved, reservation::Completed, reservation::Unfinished>;

// A call id seen again with another turn, tool or arguments hash is refused and changes nothing.
Result<ToolReservation> reserve_tool_call(const db::Conn& c, std::string_view project_id, std::string_view chat_id,
                                          std::string_view turn_id, std::string_view tool_use_id,
                                          std::string_view tool, std::string_view args_hash);
// Stores the result of a pending call; a call not reserved, or completed already, is refused
// and its stored result stays.
Result<void> complete_tool_call(const db::Conn& c, std::string_view project_id, std::string_view chat_id,
                                std::string_view tool_use_id, const boost::json::value& result);

// The tools and results of the done calls of the chat's retry chain rooted at `retry_root`
// (the journal rows whose COALESCE(retry_root, turn_id) is it), by reservation stamp, then id.
Result<std::vector<std::pair<std::string, boost::json::value>>> completed_effects_for_retry(
    const db::Conn& c, std::string_view chat_id, std::string_view retry_root);
// The distinct tools of the chain's calls that never completed, in name order.
Result<std::vector<std::string>> uncertain_effects_for_retry(const db::Conn& c, std::string_view chat_id,
                                                             std::string_view retry_root);

}  // namespace quorvella_core::repo::tools
