#include "core/canvas/write.hpp"

#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/settings.hpp"

namespace quorvella_core::canvas::write {

std::string camera_key(std::string_view user_id, std::string_view canvas_id) {
  return "canvas_camera:" + std::string(user_id) + ":" + std::string(canvas_id);
}

Result<void> adopt_cameras(const db::Connection& c) {
  BOOST_OUTCOME_TRY(auto done, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM settings WHERE key = 'canvas_cameras_here')"));
  if (done) return success();
  return c.atomic([](db::Tx& tx) -> Result<void> {
    const db::Connection& w = *tx.conn();
    BOOST_OUTCOME_TRY(auto me, repo::settings::current_user_conn(w));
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

Result<std::vector<model::CanvasRev>> remove_cards(const db::Connection& c, std::string_view image_id,
                                                   const rows::BatchTag& tag) {
  std::vector<model::CanvasRev> out;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT * FROM live_canvas_nodes WHERE image_id = ?1 ORDER BY canvas_id, z, id",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto node, rows::node_row(row));
        if (out.empty() || out.back().canvas_id != node.canvas_id) out.push_back({node.canvas_id, {}, 0});
        out.back().removed.push_back(std::move(node));
        return success();
      },
      image_id));
  if (out.empty()) return out;
  BOOST_OUTCOME_TRY(c.execute("UPDATE canvas_nodes SET deleted_at = ?2 WHERE image_id = ?1 AND deleted_at IS NULL",
                              image_id, db::now()));
  for (model::CanvasRev& rev : out) {
    std::vector<std::string> ids;
    ids.reserve(rev.removed.size());
    for (const model::CanvasNode& n : rev.removed) ids.push_back(n.id);
    BOOST_OUTCOME_TRY(rev.revision, rows::bump(c, rev.canvas_id, tag, ids));
  }
  return out;
}

}  // namespace quorvella_core::canvas::write
