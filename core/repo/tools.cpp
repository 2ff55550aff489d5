/*
 * Keeps one row for a tool call, moves it from 'pending' to 'done', and reads such rows back when
 * a turn is retried. reserve_tool_call has to come before complete_tool_call, which finds nothing
 * to update otherwise. The two retry queries split a chain's calls by that state: done calls come
 * with their results, pending ones only as tool names. Results are stored as JSON text and parsed
 * strictly on the way out.
 */
#include "core/repo/tools.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/read.hpp"

namespace quorvella_core::repo::tools {

namespace json = quorvella_base::json;

namespace {

// The journal rows of one chat's retry chain.
constexpr std::string_view in_chain =
    "t.turn_id IN (SELECT j.turn_id FROM agent_turn_journal j WHERE j.chat_id = ?1 AND "
    "COALESCE(j.retry_root, j.turn_id) = ?2)";

// Text that doesn't parse becomes an error, so a damaged row can't pass for a call that returned
// nothing.
Result<boost::json::value> stored_result(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return Error(std::move(v).error());
  return std::move(v).value();
}

}  // namespace

Result<ToolReservation> reserve_tool_call(const db::Conn& c, std::string_view project_id, std::string_view chat_id,
                                          std::string_view turn_id, std::string_view tool_use_id,
                                          std::string_view tool, std::string_view args_hash) {
  return c.atomic([&](db::Tx& tx) -> Result<ToolReservation> {
    const auto& w = tx.connection();
    // OR IGNORE turns a repeated call id into zero added rows instead of an error. This rests on a
    // unique key in the table over film, chat and call id.
    BOOST_OUTCOME_TRY(int added, w.execute("INSERT OR IGNORE INTO tool_calls (project_id, chat_id, turn_id, "
                                           "tool_use_id, tool, args_hash, state, created_at) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7)",
                                           project_id, chat_id, turn_id, tool_use_id, tool, args_hash, db::now()));
    if (added == 1) return ToolReservation(reservation::Reserved{});
    BOOST_OUTCOME_TRY(auto found, read::one(w,
                                            "SELECT turn_id, tool, args_hash, state, result_json FROM tool_calls "
                                            "WHERE project_id = ?1 AND chat_id = ?2 AND tool_use_id = ?3",
                                            read::columns<std::string, std::string, std::string, std::string,
                                                          std::optional<std::string>>,
                                            project_id, chat_id, tool_use_id));
    // OR IGNORE also skips a row that breaks a NOT NULL rule, so an ignored insert doesn't prove
    // that an earlier row stands.
    if (!found) return Error(db::no_row_error());
    const auto& [had_turn, had_tool, had_hash, state, result] = *found;
    // Compared before the state is looked at, so a reused id is refused even when the earlier call
    // is done, and never receives that call's result.
    if (had_turn != turn_id || had_tool != tool || had_hash != args_hash) {
      return Error::rejected("A tool call ID was reused for a different turn, tool, or arguments");
    }
    if (state != "done") return ToolReservation(reservation::Unfinished{});
    // complete_tool_call sets the state and the result in one statement, so it can't leave a done
    // row without a result.
    if (!result) return Error::invalid_state("Completed tool call has no result");
    BOOST_OUTCOME_TRY(auto value, stored_result(*result));
    return ToolReservation(reservation::Completed{std::move(value)});
  });
}

Result<void> complete_tool_call(const db::Conn& c, std::string_view project_id, std::string_view chat_id,
                                std::string_view tool_use_id, const boost::json::value& result) {
  // The test for 'pending' sits in the UPDATE itself, so checking and writing can't be separated
  // by another writer. The row count then tells whether it applied.
  BOOST_OUTCOME_TRY(int changed, c.conn()->execute("UPDATE tool_calls SET state = 'done', result_json = ?4 "
                                                   "WHERE project_id = ?1 AND chat_id = ?2 AND tool_use_id = ?3 AND "
                                                   "state = 'pending'",
                                                   project_id, chat_id, tool_use_id, json::write(result)));
  if (changed != 1) return Error::invalid_state("Tool call reservation disappeared before its result was saved");
  return success();
}

Result<std::vector<std::pair<std::string, boost::json::value>>> completed_effects_for_retry(
    const db::Conn& c, std::string_view chat_id, std::string_view retry_root) {
  // The shared condition fixes ?1 as the chat and ?2 as the root, so the arguments must be bound
  // in that order. With turn A and its retries B and C, both with retry_root A, asking for A finds
  // all three: A has no root of its own and falls back to its turn id.
  static const std::string sql = fmt::format(
      "SELECT t.tool, t.result_json FROM tool_calls t WHERE t.chat_id = ?1 AND t.state = 'done' AND {} "
      "ORDER BY t.created_at, t.tool_use_id",
      in_chain);
  // A NULL result fails the column read (a database error); text that doesn't parse is Json.
  return read::all(*c.conn(), sql,
                   [](const db::Row& row) -> Result<std::pair<std::string, boost::json::value>> {
                     BOOST_OUTCOME_TRY(auto tool, row.get<std::string>(0));
                     BOOST_OUTCOME_TRY(auto text, row.get<std::string>(1));
                     BOOST_OUTCOME_TRY(auto value, stored_result(text));
                     return std::make_pair(std::move(tool), std::move(value));
                   },
                   chat_id, retry_root);
}

Result<std::vector<std::string>> uncertain_effects_for_retry(const db::Conn& c, std::string_view chat_id,
                                                             std::string_view retry_root) {
  // Two pending calls of one tool give one name, so the length of the list is not the number of
  // uncertain calls.
  static const std::string sql = fmt::format(
      "SELECT DISTINCT t.tool FROM tool_calls t WHERE t.chat_id = ?1 AND t.state = 'pending' AND {} ORDER BY t.tool",
      in_chain);
  return read::first_texts(*c.conn(), sql, chat_id, retry_root);
}

}  // namespace quorvella_core::repo::tools
