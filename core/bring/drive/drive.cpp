/*
 * Keeps the retry schedule in the film's `bring_ins` row, and answers from `runs` whether a film
 * is still busy.
 */
#include "core/bring/drive/drive.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/bring/cards.hpp"
#include "core/db/tx.hpp"

namespace quorvella_core::bring::drive {

Result<void> back_off(const db::Conn& c, std::string_view project_id, const std::optional<std::string>& error,
                      std::int64_t now) {
  // SQLite reads the old `tries` throughout the statement: 0 waits 2 seconds, 1 waits 4, 10 waits
  // 2048, and from 11 on 4096 is cut to 3600. The inner `min` keeps the shift small however often
  // the film fails.
  BOOST_OUTCOME_TRY(
      c.conn()->execute("UPDATE bring_ins SET tries = tries + 1, error = COALESCE(?2, error), "
                        "next_try = ?3 + min(3600, 2 << min(tries, 11)) WHERE project_id = ?1",
                        project_id, error, now));
  return success();
}

Result<void> back_off(const db::Conn& c, std::string_view project_id, const std::optional<std::string>& error) {
  // Wall-clock seconds, because `next_try` is stored and must still make sense after a restart.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return back_off(c, project_id, error, static_cast<std::int64_t>(now));
}

Result<bool> running(const db::Connection& c, std::string_view project_id) {
  // Formatted once, on the first call, and reused.
  static const std::string sql =
      fmt::format("SELECT EXISTS (SELECT 1 FROM runs WHERE project_id = ?1 AND {})", in_flight_sql);
  return c.query_value<bool>(sql, project_id);
}

namespace detail {

Error job_failed(std::exception_ptr failure) {
  return Error::other(fmt::format("bring in: a job failed: {}", *Error::from_exception(failure).text()));
}

}  // namespace detail

}  // namespace quorvella_core::bring::drive
