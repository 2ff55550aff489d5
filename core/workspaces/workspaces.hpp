#pragma once
// The account's workspaces as this computer last heard them, the place the home screen shows
// (a workspace, or the films shared with the person), where a new film goes, and which home
// cards belong to the place. Local reads only: nothing here talks to the server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"
#include "core/repo/projects.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::workspaces {

// One workspace of the account, in the server's order.
struct Space {
  std::string id;
  std::string name;
  std::string role;  // "admin", "editor" or "viewer"
  std::int64_t people = 0;
  bool drafts = false;  // the account's own drafts workspace
};

// Where the home screen is.
struct Place {
  enum class Kind { off, workspace, shared };
  Kind kind = Kind::off;
  std::string id;  // the workspace's, for `workspace`
  bool operator==(const Place&) const = default;
};

std::string drafts_key(std::string_view account);
std::string said_key(std::string_view account);
std::string place_key(std::string_view account);
std::string create_key(std::string_view account);

// The setting "user_id"; none when nobody is signed in.
Result<std::optional<std::string>> account(const db::Connection& c);
Result<std::vector<Space>> list(const db::Connection& c, std::string_view account);
// The account's live films outside every given workspace, newest first.
Result<std::vector<std::string>> shared_films(const db::Connection& c, std::string_view account,
                                              const std::vector<Space>& spaces);
// The first team workspace; else the shared films when `shared_first` or there are no
// workspaces; else the first workspace. Never `off`.
Place first_place(const std::vector<Space>& spaces, bool shared_first);
// The stored place while it still names one of the account's workspaces, else the default.
Result<Place> place(const db::Connection& c);
// {"on", "list", "current", "shared": {"count", "owner"}, "can_create"}, on one reader.
Result<boost::json::value> state(const db::Conn& c);
// Stores the workspace (none: the shared films) for the current person and answers `state`.
Result<boost::json::value> set_place(const db::Conn& c, const std::optional<std::string>& workspace_id);

// Replaces this computer's copy of the account's workspaces with the server's list (the account
// pull's "workspaces"); true when anything was written. An unchanged list is told by one read on
// a reader and writes nothing, the writer untouched; a changed one is compared again on the
// writer, held from that read to the commit of the one unit that rewrites it.
Result<bool> noted(const db::Conn& c, std::string_view account, const boost::json::array& server_list,
                   bool can_create);

// The workspace a new film goes to, read on the unit's connection.
Result<std::optional<std::string>> new_film_home(const db::Connection& c);
// Moves the home screen to the new film's workspace when it is one of the account's.
Result<void> follow_new_film(const db::Connection& c, const std::optional<std::string>& workspace_id);
// Drops the cards that don't belong to the current place, keeping the order.
Result<void> keep_cards(const db::Conn& c, std::vector<repo::projects::ProjectCard>& cards);
// Moves the home screen to the place that holds the film; answers `state`.
Result<boost::json::value> home_of_film(const db::Conn& c, std::string_view project_id);

}  // namespace quorvella_core::workspaces
