/*
 * Keeps each person's view state of a canvas and takes an unliked picture's cards off the
 * canvases. Cameras are `settings` rows whose keys come from camera_key, while the rest of the
 * view state is one JSON object per person and canvas in `canvas_views`. canvas_set_state splits
 * incoming state between the two, and move_cameras and adopt_cameras rewrite camera rows in bulk
 * through the key's prefix. Unliking runs remove_cards in the same unit of work as the change to
 * the picture.
 */
#include "core/canvas/write.hpp"

#include "base/json.hpp"
#include "core/canvas/read.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/sharing/sharing.hpp"
#include "core/db/tx.hpp"
#include "core/repo/images.hpp"
#include "core/repo/settings.hpp"

namespace quorvella_core::canvas::write {

// The colon after the user id ends the prefix, so the prefix for "u1", "canvas_camera:u1:", does
// not also match the keys of "u10".
std::string camera_key(std::string_view user_id, std::string_view canvas_id) {
  return "canvas_camera:" + std::string(user_id) + ":" + std::string(canvas_id);
}

namespace {

// Counts the serialized row after merging, not the incoming state; the camera is not part of it.
constexpr std::size_t most_state_bytes = 16384;

}  // namespace

Result<void> canvas_set_state(const db::Db& db, std::string_view project_id, std::string_view canvas_id,
                              const quorvella_base::json::value& state) {
  namespace json = quorvella_base::json;
  if (!state.is_object()) return Error::rejected("View state must be an object");
  BOOST_OUTCOME_TRY(bool viewer, sharing::viewer(*db.read(), project_id));
  return db.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto me, repo::settings::current_user(w));
    // No row means the canvas is not live in this film. The user is matched in the join rather
    // than in WHERE, so someone with no saved state still gets a row, holding '{}'.
    BOOST_OUTCOME_TRY(auto held, w.query_optional<std::string>(
                                     "SELECT IFNULL(v.state_json, '{}') FROM live_canvases c LEFT JOIN canvas_views v "
                                     "ON v.canvas_id = c.id AND v.user_id = ?3 WHERE c.id = ?1 AND c.project_id = ?2",
                                     canvas_id, project_id, me));
    // A viewer keeps the camera of a canvas never made here.
    if (!held && (!viewer || !canvas_id.starts_with("cnv_"))) return Error::rejected("That canvas is gone");
    json::object rest = state.get_object();
    // An absent "view" leaves the camera alone and a null one deletes it. State holding nothing
    // but "view" ends here, without touching the `canvas_views` row.
    if (const json::value* view = rest.if_contains("view")) {
      const std::string key = camera_key(me, canvas_id);
      if (view->is_null()) {
        BOOST_OUTCOME_TRY(w.execute("DELETE FROM settings WHERE key = ?1", key));
      } else {
        BOOST_OUTCOME_TRY(repo::settings::set_setting(tx, key, json::sorted(*view)));
      }
      rest.erase("view");
      if (rest.empty()) return success();
    }
    // Only a viewer gets here without a canvas row: the camera is kept and the other members are
    // dropped.
    if (!held) return success();
    json::object merged;
    // Stored text that doesn't parse, or isn't an object, counts as empty and is replaced by the
    // incoming members.
    if (auto parsed = json::parse_strict(*held); parsed && parsed.value().is_object()) {
      merged = std::move(parsed).value().as_object();
    }
    // Merges the top level only: {"a":1,"b":{"c":2}} with {"a":null,"b":{"d":3}} becomes
    // {"b":{"d":3}}.
    for (const auto& kv : rest) {
      if (kv.value().is_null()) {
        merged.erase(kv.key());
      } else {
        merged[kv.key()] = kv.value();
      }
    }
    const std::string text = json::sorted(merged);
    if (text.size() > most_state_bytes) return Error::rejected("View state is too big");
    BOOST_OUTCOME_TRY(w.execute("INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES (?1, ?2, ?3) "
                                "ON CONFLICT(canvas_id, user_id) DO UPDATE SET state_json = excluded.state_json",
                                canvas_id, me, text));
    return success();
  });
}

Result<void> move_cameras(const db::Connection& c, std::string_view from_user, std::string_view to_user) {
  // Without this return the insert would ignore every row as a duplicate, and the delete would
  // then remove all of the person's cameras.
  if (from_user == to_user) return success();
  // substr counts from 1: "canvas_camera:u1:" has 17 characters, so the canvas id is taken from
  // the 18th and put behind the other person's prefix.
  const std::string from = camera_key(from_user, "");
  const std::string to = camera_key(to_user, "");
  // Compared by their leading characters: "_" and "%" in ids are only themselves.
  BOOST_OUTCOME_TRY(c.execute("INSERT OR IGNORE INTO settings (key, value) SELECT ?2 || substr(key, length(?1) + 1), "
                              "value FROM settings WHERE substr(key, 1, length(?1)) = ?1",
                              from, to));
  // Also drops the cameras the insert ignored because the other person already had one.
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM settings WHERE substr(key, 1, length(?1)) = ?1", from));
  return success();
}

Result<void> adopt_cameras(const db::Connection& c) {
  // The marker keeps a camera deleted later from coming back out of the old "view" member, which
  // canvas_set_state leaves in the row.
  BOOST_OUTCOME_TRY(auto done, c.query_value<bool>("SELECT EXISTS(SELECT 1 FROM settings WHERE key = 'canvas_cameras_here')"));
  if (done) return success();
  return c.atomic([](db::Tx& tx) -> Result<void> {
    const db::Connection& w = *tx.conn();
    BOOST_OUTCOME_TRY(auto me, repo::settings::current_user(w));
    // json_type fails on malformed text, so the CASE turns such rows into NULL, which the
    // comparison skips, as it does rows without a "view".
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT OR IGNORE INTO settings (key, value) "
        "SELECT ?2 || canvas_id, state_json -> '$.view' FROM canvas_views "
        "WHERE user_id = ?1 AND (CASE WHEN json_valid(state_json) THEN json_type(state_json, '$.view') END) "
        "!= 'null'",
        me, camera_key(me, "")));
    // Written even when nothing was copied, and in the same unit as the copy, so a failed copy is
    // tried again.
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
        // Compares with the last entry only, which relies on the ordering by canvas: rows of
        // canvases A, A, B give two entries, with two cards and one.
        if (out.empty() || out.back().canvas_id != node.canvas_id) out.push_back({node.canvas_id, {}, 0});
        out.back().removed.push_back(std::move(node));
        return success();
      },
      image_id));
  if (out.empty()) return out;
  // The cards were read before this, so the returned ones show their state from before the
  // deletion.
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

Result<Liked> set_liked(const db::Conn& c, std::string_view project_id, std::string_view image_id, bool liked) {
  BOOST_OUTCOME_TRY(auto revs, c.atomic([&](db::Tx& tx) -> Result<std::vector<model::CanvasRev>> {
    auto w = tx.conn();
    BOOST_OUTCOME_TRY(repo::images::mark_liked(*w, project_id, image_id, liked));
    if (liked) return std::vector<model::CanvasRev>{};
    return remove_cards(*w, image_id, {std::nullopt, "you", std::nullopt});
  }));
  // Read after the unit of work has ended, so the picture returned carries the new like state.
  BOOST_OUTCOME_TRY(auto image, repo::images::get_image(c, image_id));
  return Liked{std::move(image), std::move(revs)};
}

}  // namespace quorvella_core::canvas::write
