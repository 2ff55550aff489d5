#include "core/repo/runs.hpp"

#include "core/db/tx.hpp"
#include "core/repo/scenes.hpp"

namespace quorvella_core::repo::runs {

Result<std::string> generation_folder(const db::Conn& c, std::string_view project_id, std::string_view folder_id) {
  BOOST_OUTCOME_TRY(auto folder, scenes::get_scene(c, project_id, folder_id));
  if (folder.kind != "asset") return std::move(folder.id);
  BOOST_OUTCOME_TRY(auto first, c.conn()->query_optional<std::string>(
                                    "SELECT id FROM live_scenes WHERE parent_id = ?1 AND kind = 'variant' "
                                    "ORDER BY position, created_at, rowid LIMIT 1",
                                    folder.id));
  return first ? std::move(*first) : std::move(folder.id);
}

}  // namespace quorvella_core::repo::runs
