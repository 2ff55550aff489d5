#pragma once
// The folders of long-deleted films that the start-up sweep gives up go to the Trash, but only
// from strictly inside the films folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvella_app::state {

// Moves one folder; none, or the failure's text.
using TrashMove = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Where `path` really lies when it is present and strictly inside `films` (compared by
// components, through links): none for the films folder itself, a sibling sharing its prefix,
// a ".." out, a link out or a path that is gone.
std::optional<std::filesystem::path> inside_films(const std::filesystem::path& films, const std::filesystem::path& path);

// Each folder that passes goes to `move`; a failed move warns and the next one is tried.
void trash_swept(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& films,
                 const TrashMove& move);

}  // namespace quorvella_app::state
