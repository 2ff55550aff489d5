#include "core/tombstone/mark.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "core/db/tx.hpp"

namespace quorvella_core::tombstone {

namespace {

// The folder ?1 and its direct variant children, marked or not.
constexpr std::string_view folders =
    "SELECT id FROM scenes /*all*/ WHERE id = ?1 OR (parent_id = ?1 AND kind = 'variant')";

// The canvases of those folders, marked or not.
std::string canvases() { return fmt::format("SELECT id FROM canvases /*all*/ WHERE scene_id IN ({})", folders); }

// Sets `deleted_at` from `from` to `to` on the folders, their canvases and what is on them, in
// `order` (folders last when marking, first when unmarking).
std::array<std::string, 4> statements(std::string_view from, std::string_view to, bool folders_first) {
  const std::string cv = canvases();
  std::array<std::string, 4> out{
      fmt::format("UPDATE notes SET deleted_at = {} WHERE deleted_at {} AND canvas_id IN ({})", to, from, cv),
      fmt::format("UPDATE canvas_nodes SET deleted_at = {} WHERE deleted_at {} AND canvas_id IN ({})", to, from, cv),
      fmt::format("UPDATE canvases SET deleted_at = {} WHERE deleted_at {} AND id IN ({})", to, from, cv),
      fmt::format("UPDATE scenes SET deleted_at = {} WHERE deleted_at {} AND id IN ({})", to, from, folders),
  };
  if (folders_first) std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

Result<void> mark_folder(const db::Conn& c, std::string_view folder_id, std::string_view stamp) {
  static const auto marks = statements("IS NULL", "?2", false);
  db::ConnRef w = c.conn();
  for (const std::string& sql : marks) {
    BOOST_OUTCOME_TRY(w->execute(sql, folder_id, stamp));
  }
  return success();
}

Result<void> unmark_folder(const db::Conn& c, std::string_view folder_id, std::string_view stamp) {
  static const auto unmarks = statements("= ?2", "NULL", true);
  db::ConnRef w = c.conn();
  for (const std::string& sql : unmarks) {
    BOOST_OUTCOME_TRY(w->execute(sql, folder_id, stamp));
  }
  return success();
}

}  // namespace quorvella_core::tombstone
