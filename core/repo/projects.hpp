#pragma once
// Films: reading `projects` rows, the film list, the owner rule, whether something is being
// made, what of the Brief was last sent to the assistant, the home screen's cards, and the
// choice of a new film's slug and folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/bring/card.hpp"
#include "core/db/conn.hpp"
#include "core/models/records.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::db {
class Connection;
class Row;
}  // namespace quorvella_core::db

namespace quorvella_core::repo::projects {

using models::Project;

// One film on the home screen.
struct ProjectCard {
  Project project;
  // Live scenes (kind 'scene').
  std::int64_t scene_count = 0;
  // The newest run of the film, or the film's own creation.
  std::string last_activity;
  // Up to three thumbnails, liked pictures first.
  std::vector<std::string> cover;
  bool making = false;
  // Filled by the façade.
  std::optional<bring::Card> bring;
  // Present only for a film someone else shared with this person...
  std::optional<sharing::Owner> owner;
  // ...and then this person's role in it.
  std::optional<std::string> role;
  std::optional<std::string> workspace_id;
};

// The film's seven keys first, then the card's; "bring", "owner" and "role" are left out when
// absent, "workspace_id" is null.
boost::json::value to_json(const ProjectCard& card);

// Reads `id`, `name`, `slug`, `dir`, `context_path`, `context_version`, `created_at` by name.
Result<Project> project_row(const db::Row& row);

// A film in the Trash is found too; none: NotFound "project {id}".
Result<Project> get_project(const db::Conn& c, std::string_view id);
// Films neither in the Trash nor of an ended share, newest first.
Result<std::vector<Project>> list_projects(const db::Conn& c);

// Passes for a missing film, a film without a role and the owner; refuses every other role.
Result<void> owner_only(const db::Connection& c, std::string_view project_id);
// A run of the film is submitting, queued, running or collecting.
Result<bool> making(const db::Connection& c, std::string_view project_id);

// The hash and version of the Brief last sent; a missing film is the database's no-row error.
Result<std::pair<std::optional<std::string>, std::int64_t>> context_sent(const db::Conn& c, std::string_view id);
// Stores the hash and answers the version, raised by one when the hash changed.
Result<std::int64_t> mark_context_sent(const db::Conn& c, std::string_view id, std::string_view hash);

// The home screen's cards, newest activity first; the writer is held while they are built.
Result<std::vector<ProjectCard>> project_cards(const db::Conn& c);

// A new film's slug and the folder made for it in `films`.
struct NewFolder {
  std::string slug;
  std::filesystem::path dir;
};
// Runs while film creation holds the writer: the first slug from the name that no film has
// and whose folder could be made (the name's slug, then "-2", "-3", ...).
Result<NewFolder> choose_folder(const db::Connection& c, const std::filesystem::path& films, std::string_view name);

}  // namespace quorvella_core::repo::projects
