#pragma once
// Whole films: making one with its folder, renaming it, moving it to the Trash, the home
// screen's cards, the film list, the caller's access, and the home screen's place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/api/core.hpp"
#include "core/repo/projects.hpp"

namespace quorvella_core::api {

// The caller's access to one film.
struct Access {
  bool development = false;
  std::optional<std::string> owner;  // the Brief owner's display name
  std::optional<std::string> role;   // none: the key is left out
};
// "development", "owner" (null when none), then "role" when there is one.
boost::json::value to_json(const Access& a);

Answer<models::Project> create_project(const Core& core, std::string_view name);
Answer<models::Project> rename_project(const Core& core, std::string_view project_id, std::string_view name);
// Only the owner, and not while something is being made; the film's assistant sessions stop
// once the film is in the Trash.
Answer<void> delete_project(const Core& core, std::string_view project_id);
Answer<std::vector<repo::projects::ProjectCard>> project_cards(const Core& core);
Answer<std::vector<models::Project>> list_projects(const Core& core);
Answer<Access> project_access(const Core& core, std::string_view project_id);
Answer<boost::json::value> home_of_film(const Core& core, std::string_view project_id);
Answer<boost::json::value> set_workspace(const Core& core, const std::optional<std::string>& workspace_id);

}  // namespace quorvella_core::api
