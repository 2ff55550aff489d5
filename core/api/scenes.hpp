#pragma once
// The folders of a film (scenes, and through the same calls kind folders, assets and variants)
// and the Trash: listing, making, changing, deleting, restoring and ordering them, the folder
// the window shows, and bringing items or whole films back.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/core.hpp"
#include "core/models/records.hpp"
#include "core/repo/trash.hpp"

namespace quorvella_core::api {

Answer<std::vector<models::Scene>> list_scenes(const Core& core, std::string_view project_id);
Answer<std::string> next_scene_code(const Core& core, std::string_view project_id);
Answer<models::Scene> create_scene(const Core& core, std::string_view project_id, std::string_view code,
                                   std::string_view title);
Answer<models::Scene> update_scene(const Core& core, std::string_view project_id, std::string_view scene_id,
                                   std::string_view code, std::string_view title);
Answer<void> delete_scene(const Core& core, std::string_view project_id, std::string_view scene_id);
Answer<void> restore_scene(const Core& core, std::string_view project_id, std::string_view scene_id);
Answer<void> reorder_scenes(const Core& core, std::string_view project_id, std::span<const std::string> scene_ids);
Answer<void> set_active_scene(const Core& core, std::string_view project_id, std::string_view scene_id);
Answer<std::vector<repo::trash::TrashItem>> trash_list(const Core& core, std::string_view project_id);
Answer<std::vector<repo::trash::TrashItem>> project_trash(const Core& core);
Answer<void> restore_project(const Core& core, std::string_view project_id);
Answer<void> trash_restore(const Core& core, std::string_view project_id, std::string_view kind, std::string_view id);

}  // namespace quorvella_core::api
