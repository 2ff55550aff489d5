#include "core/tombstone/mark.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/db/tx.hpp"

namespace quorvella_core::tombstone {

Result<void> mark_folder(const db::Conn& c, std::string_view folder_id, std::string_view stamp) {
  static const std::array<std::string, 4> statements = [] {
    // The canvases of the folder and of its variants, marked or not.
    constexpr std::string_view canvases =
        "SELECT id FROM canvases /*all*/ WHERE scene_id IN (SELECT id FROM scenes /*all*/ WHERE id = ?1 OR "
        "(parent_id = ?1 AND kind = 'variant'))";
    return std::array<std::string, 4>{
        fmt::format("UPDATE notes SET deleted_at = ?2 WHERE deleted_at IS NULL AND canvas_id IN ({})", canvases),
        fmt::format("UPDATE canvas_nodes SET deleted_at = ?2 WHERE deleted_at IS NULL AND canvas_id IN ({})",
                    canvases),
        fmt::format("UPDATE canvases SET deleted_at = ?2 WHERE deleted_at IS NULL AND id IN ({})", canvases),
        std::string("UPDATE scenes SET deleted_at = ?2 WHERE deleted_at IS NULL AND (id = ?1 OR (parent_id = ?1 AND "
                    "kind = 'variant'))"),
    };
  }();
  db::ConnRef w = c.conn();
  for (const std::string& sql : statements) {
    BOOST_OUTCOME_TRY(w->execute(sql, folder_id, stamp));
  }
  return success();
}

}  // namespace quorvella_core::tombstone
