#pragma once
// The assistant's recorded work: one turn per answered message (`chat_turns`) and the steps of
// each turn (`chat_steps`), shown under the message and folded after a reload into how long
// the assistant worked. A step's `seq` is one more than the highest of its turn, deleted rows
// included, computed inside the INSERT.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::db {
class Connection;
class Row;
}  // namespace quorvella_core::db

namespace quorvella_core::repo::work {

// A step as the page sees it; JSON keys in field order.
struct Step {
  std::string id;
  std::string icon;
  std::string title;
  std::optional<std::string> detail;
  std::string state;  // "running", "done" or "failed"

  bool operator==(const Step&) const = default;
};

// A turn as the page sees it; JSON keys in field order.
struct Turn {
  std::string id;
  std::optional<std::string> after;  // the message it answers
  std::int64_t seconds = 1;          // at least 1
  bool open = false;
  std::vector<Step> steps;

  bool operator==(const Turn&) const = default;
};

boost::json::value to_json(const Step& s);
boost::json::value to_json(const Turn& t);

// What the assistant runtime hands in for a step.
struct StepDescription {
  std::string icon;
  std::string title;
  std::string state;
  std::optional<std::string> tool_use_id;  // none for thinking
  std::optional<std::string> detail;
};

// One row of `chat_steps`, by the column names id, icon, title, detail and state.
Result<Step> step_row(const db::Row& row);

Result<Step> add_step(const db::Conn& c, std::string_view turn_id, const StepDescription& d);
// Rewrites the step showing the description's tool call; none (nothing written) when the turn
// has no such step.
Result<std::optional<Step>> finish_step(const db::Conn& c, std::string_view turn_id, const StepDescription& d);
// Ends the turn (a turn keeps its first end) and settles its running steps as "failed" or "done".
Result<void> end_turn(const db::Conn& c, std::string_view turn_id, bool failed);
// The tool calls whose steps still run, in step order; thinking steps have none.
Result<std::vector<std::string>> running_calls(const db::Conn& c, std::string_view turn_id);
// A live step; none is the database's "no rows".
Result<Step> get_step(const db::Conn& c, std::string_view step_id);
// The chat's turns that have live steps, in order, with their steps; from one snapshot.
Result<std::vector<Turn>> chat_work(const db::Conn& c, std::string_view chat_id);
// Copies into a branched chat, on the connection of the branching unit of work, the turns that
// answer a copied message (pairs of old and new message ids), numbered from 1; an open turn is
// copied as ended at its start, a running step as done.
Result<void> copy_work(const db::Connection& c, std::string_view source_chat, std::string_view target_chat,
                       std::span<const std::pair<std::string, std::string>> copied);

// Whole seconds from `start` to `end` (stored stamps), halves away from zero, at least 1; 1 when
// either can't be read.
std::int64_t secs_between(std::string_view start, std::string_view end);

}  // namespace quorvella_core::repo::work
