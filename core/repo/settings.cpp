/*
 * Writes the two key-value settings tables and appends to the event log, on whatever connection
 * the caller hands over. The per-person functions look up the current person first and return that
 * lookup's error before touching their table. The setters and the clear hand a database error back
 * to the caller, while log_event has no result to check.
 */
#include "core/repo/settings.hpp"

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"

namespace quorvella_core::repo::settings {

namespace json = quorvella_base::json;

Result<void> set_setting(const db::Conn& c, std::string_view key, std::string_view value) {
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      value));
  return success();
}

Result<void> set_user_setting(const db::Conn& c, std::string_view key, std::string_view value) {
  auto w = c.conn();
  // The person is read on the same connection, so a unit that just changed "user_id" stores
  // under the new person.
  BOOST_OUTCOME_TRY(auto person, current_user(*w));
  // The conflict target is the pair of person and key, so two people can hold different values
  // under one key.
  BOOST_OUTCOME_TRY(
      w->execute("INSERT INTO user_settings (user_id, key, value) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(user_id, key) DO UPDATE SET value = excluded.value",
                 person, key, value));
  return success();
}

Result<void> clear_user_setting(const db::Conn& c, std::string_view key) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto person, current_user(*w));
  // Clearing a key that was never stored deletes no row and still succeeds.
  BOOST_OUTCOME_TRY(w->execute("DELETE FROM user_settings WHERE user_id = ?1 AND key = ?2", person, key));
  return success();
}

void log_event(const db::Conn& c, std::optional<std::string_view> project_id, std::string_view kind,
               std::optional<std::string_view> ref_id, const boost::json::value& details) {
  auto w = c.conn();
  auto r = w->execute("INSERT INTO events (project_id, ts, kind, ref_id, data_json) VALUES (?1,?2,?3,?4,?5)",
                      project_id, db::now(), kind, ref_id, json::write(details));
  if (!r) spdlog::warn("event log failed: {}", r.error());
}

}  // namespace quorvella_core::repo::settings
