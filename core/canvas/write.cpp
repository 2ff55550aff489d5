#include "core/canvas/write.hpp"

#include "core/db/tx.hpp"

namespace quorvella_core::canvas::write {

std::string camera_key(std::string_view user_id, std::string_view canvas_id) {
  return "canvas_camera:" + std::string(user_id) + ":" + std::string(canvas_id);
}

Result<void> adopt_cameras(const db::Connection& c) {
  BOOST_OUTCOME_TRY(auto done, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM settings WHERE key = 'canvas_cameras_here')"));
  if (done) return success();
  return c.atomic([](db::Tx& tx) -> Result<void> {
    const db::Connection& w = *tx.conn();
    BOOST_OUTCOME_TRY(auto me, w.query_value<std::string>(
                                   "SELECT COALESCE((SELECT value FROM settings WHERE key = 'user_id'), 'local')"));
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT OR IGNORE INTO settings (key, value) "
        "SELECT ?2 || canvas_id, state_json -> '$.view' FROM canvas_views "
        "WHERE user_id = ?1 AND (CASE WHEN json_valid(state_json) THEN json_type(state_json, '$.view') END) "
        "!= 'null'",
        me, camera_key(me, "")));
    BOOST_OUTCOME_TRY(w.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('canvas_cameras_here', '1')"));
    return success();
  });
}

}  // namespace quorvella_core::canvas::write
