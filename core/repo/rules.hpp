#pragma once
// Conditions the folder repositories share, as SQL.

#include <string>
#include <string_view>

namespace quorvella_core::repo::rules {

// The picture or video under `alias` shows: neither it nor its run is hidden.
inline std::string visible(std::string_view alias) {
  return std::string("(") + std::string(alias) + ".hidden_at IS NULL AND NOT EXISTS (SELECT 1 FROM runs hr WHERE " +
         "hr.id = " + std::string(alias) + ".run_id AND hr.hidden_at IS NOT NULL))";
}

// The same rule for a query over many rows that each name their run (images.run_id is never
// NULL, which NOT IN would read as hidden): the hidden runs are listed once for the statement,
// not looked up again for every row.
inline std::string visible_among_many(std::string_view alias) {
  return std::string("(") + std::string(alias) + ".hidden_at IS NULL AND " + std::string(alias) +
         ".run_id NOT IN (SELECT hr.id FROM runs hr WHERE hr.hidden_at IS NOT NULL AND hr.id IS NOT NULL))";
}

// How many pictures filed in the folder under `folder` show.
inline std::string visible_count(std::string_view folder) {
  return "(SELECT COUNT(*) FROM images i WHERE i.scene_id = " + std::string(folder) + ".id AND " + visible("i") + ")";
}

// The master of the folder under `folder` while its picture exists and is not hidden itself.
inline std::string live_master(std::string_view folder) {
  return "(SELECT li.id FROM images li WHERE li.id = " + std::string(folder) +
         ".locked_image_id AND li.hidden_at IS NULL)";
}

// The look of the asset or variant under `folder`: its live master or, for an asset, its first
// variant's.
inline std::string look(std::string_view folder) {
  const std::string f(folder);
  return "COALESCE(" + live_master(f) + ", CASE WHEN " + f +
         ".kind = 'asset' THEN (SELECT lv.locked_image_id FROM live_scenes lv JOIN images lvi ON lvi.id = "
         "lv.locked_image_id AND lvi.hidden_at IS NULL WHERE lv.parent_id = " +
         f + ".id AND lv.kind = 'variant' ORDER BY lv.position, lv.created_at, lv.rowid LIMIT 1) END)";
}

// A run whose status is none of the final ones (a card waiting for its press counts).
inline constexpr const char* still_generating = "status NOT IN ('done', 'failed', 'unknown', 'cancelled')";

}  // namespace quorvella_core::repo::rules
