#pragma once
// The folder tree of a film: every place of a film is one row of `scenes` (scenes, asset-kind
// folders, assets, variants). Reading the tree, the active scene, creating, renaming and
// ordering scenes and kind folders, deleting, restoring and moving pictures between folders.
//
// Refusals the person reads are `Error::rejected` with one sentence; nothing of a refused
// operation is written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/conn.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::db {
class Connection;
class Row;
}  // namespace quorvella_core::db

namespace quorvella_core::repo::scenes {

using models::Scene;

// ---- reading ----

// The folder query without its WHERE clause; it counts each folder's visible pictures.
std::string scene_select();
// One row of that query, every column by name.
Result<Scene> scene_row(const db::Row& row);
// Completes the assignees of the list: whether it is this person, and their photo.
Result<void> faces(const db::Connection& c, std::vector<Scene>& list);

// Every live folder of the film in display order: scenes, kind folders, assets, variants.
Result<std::vector<Scene>> list_scenes(const db::Conn& c, std::string_view project_id);
// A live folder of any kind; refused with "That scene isn't in this project anymore".
Result<Scene> get_scene(const db::Conn& c, std::string_view project_id, std::string_view folder_id);
// The person's open folder, or the film's first when it has gone.
Result<std::optional<Scene>> active_scene(const db::Conn& c, std::string_view project_id);
Result<void> set_active_scene(const db::Conn& c, std::string_view project_id, std::string_view folder_id);

// What a picture of that kind is for ("a character", "the location", ..., "a vehicle").
std::string kind_role(std::string_view kind, std::string_view name);

// ---- creating, renaming, ordering ----

Result<std::string> clean_code(std::string_view code);
Result<std::string> clean_title(std::string_view title);
// A live scene or kind folder of the film has the code in any ASCII case.
Result<bool> code_taken(const db::Connection& c, std::string_view project_id, std::string_view code,
                        std::optional<std::string_view> leave_out = std::nullopt);
// The first free code "S" + at least two digits after the highest scene number; reserves nothing.
Result<std::string> next_scene_code(const db::Conn& c, std::string_view project_id);
// The position of a new scene, moving the later ones down in a film the person has ordered.
Result<std::int64_t> script_slot(const db::Connection& c, std::string_view project_id, std::string_view code);

Result<Scene> create_scene(const db::Conn& c, std::string_view project_id, std::string_view code,
                           std::string_view title);
Result<Scene> create_kind(const db::Conn& c, std::string_view project_id, std::string_view name);
// Renames a scene or custom kind folder; an asset or variant is renamed with its tokens.
Result<Scene> update_scene(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                           std::string_view code, std::string_view title);
// The given scenes first, in that order, then the others as they were; positions 1 to n.
Result<void> reorder_scenes(const db::Conn& c, std::string_view project_id, std::span<const std::string> ids);

// ---- deleting, restoring, moving ----

// Marks the folder with one stamp. For a scene, hides what only it shows and answers the runs
// it touched; empty for every other kind.
Result<std::vector<std::string>> delete_scene(const db::Conn& c, std::string_view project_id,
                                              std::string_view folder_id);
// Brings a deleted scene back with exactly what its delete hid; answers the runs it touches.
Result<std::vector<std::string>> restore_scene(const db::Conn& c, std::string_view project_id,
                                               std::string_view scene_id);
// Files the pictures in the target (an asset's first variant for an asset); answers the runs of
// the pictures that moved, each once. All or none of the list moves.
Result<std::vector<std::string>> move_images(const db::Conn& c, std::string_view project_id,
                                             std::span<const std::string> image_ids, std::string_view target);
// The film's runs made in the scene or with a picture in it, hidden or not.
Result<std::vector<std::string>> touched_runs(const db::Connection& c, std::string_view project_id,
                                              std::string_view scene_id);

}  // namespace quorvella_core::repo::scenes
