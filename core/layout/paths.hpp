#pragma once
// Where each media row's files are on this computer. Rows keep a content hash and extension,
// documents a path relative to the film folder; the path views ("images_here" and the others)
// work out the full paths from the film's folder when a row is read, and a `legacy_paths` row
// stands in for any path the row's parts do not lead to. Read paths only through the views.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::layout {

namespace views {

// The path views as (name, CREATE VIEW text), in install order: images_here, uploads_here,
// videos_here, project_files_here. Built once; the same program always makes the same text.
const std::vector<std::pair<std::string_view, std::string>>& SQL();

}  // namespace views

// Makes each path view whose stored text is missing or differs; runs inside a unit of work,
// after the live views (project_files_here reads live_project_files).
Result<void> install_views(const db::Connection& c);
// Drops the four path views.
Result<void> drop_views(const db::Connection& c);

// The path a new document row stores for `file`: relative to the film folder `folder`, its
// names joined by "/". Fails with "That file isn't inside the film's folder." when the file is
// not strictly inside the folder or the path climbs out with "..". Never touches the disk.
Result<std::string> relative(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace quorvella_core::layout
