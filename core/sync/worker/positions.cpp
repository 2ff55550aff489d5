/*
 * Reads and writes the `sync_state` rows that tell a pull where to go on. `cursor` opens its own
 * reading connection, while `cursor_in`, `set_cursor` and `mark_snapshot` work on the caller's, so
 * they can join its transaction. Nothing here clears the snapshot flag.
 */
#include "core/sync/worker/positions.hpp"

namespace quorvella_core::sync::worker {

Result<Position> cursor(const db::Db& db, std::string_view account, std::string_view history) {
  Position out;
  auto r = db.read();
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT cursor, head, snapshot FROM sync_state WHERE account_id = ?1 AND project_id = ?2",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto at, row.get<std::int64_t>(0));
        BOOST_OUTCOME_TRY(auto head, row.get<std::int64_t>(1));
        BOOST_OUTCOME_TRY(auto snapshot, row.get<bool>(2));
        out = {at, head, snapshot};
        return success();
      },
      account, history));
  return out;
}

Result<std::int64_t> cursor_in(const db::Connection& c, std::string_view account, std::string_view history) {
  BOOST_OUTCOME_TRY(auto seq, c.query_optional<std::int64_t>(
                                  "SELECT cursor FROM sync_state WHERE account_id = ?1 AND project_id = ?2", account,
                                  history));
  return seq.value_or(0);
}

// Both positions only rise. With cursor 10 and head 15, a `seq` of 12 gives 12 and 15, and a `seq`
// of 8 changes nothing. A new row starts with both at `seq`.
Result<void> set_cursor(const db::Connection& c, std::string_view account, std::string_view history,
                        std::int64_t seq) {
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO sync_state (account_id, project_id, cursor, head) VALUES (?1, ?2, ?3, ?3) ON CONFLICT "
      "(account_id, project_id) DO UPDATE SET cursor = max(cursor, excluded.cursor), head = max(head, "
      "excluded.cursor)",
      account, history, seq));
  return success();
}

Result<void> set_snapshot(const db::Db& db, std::string_view account, std::string_view project_id) {
  auto w = db.conn();
  return mark_snapshot(*w, account, project_id);
}

// An existing row keeps its cursor and head; only the flag changes, so marking twice does no harm.
Result<void> mark_snapshot(const db::Connection& c, std::string_view account, std::string_view project_id) {
  BOOST_OUTCOME_TRY(c.execute("INSERT INTO sync_state (account_id, project_id, snapshot) VALUES (?1, ?2, 1) ON "
                              "CONFLICT (account_id, project_id) DO UPDATE SET snapshot = 1",
                              account, project_id));
  return success();
}

}  // namespace quorvella_core::sync::worker
