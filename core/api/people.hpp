#pragma once
// The sharing pages' operations: a film's people and members, inviting, removing and re-roling
// them, leaving a film someone shared with this person, the account's workspaces and their
// members, and the search for people. All but `workspaces` ask the API server through the sync
// engine and are awaited; reads fall back on the last answer of this run of the program, changes
// answer one sentence when they fail, and every change tells the page and wakes the engine.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/api/core.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/context.hpp"

namespace quorvella_core::api {

using People = std::vector<boost::json::value>;

// Each person with our own "photo_url"; none for a film only on this computer, the last list (or
// none) while the server can't be asked.
runtime::asio::awaitable<Answer<People>> film_people(Core core, std::string project_id);
// The film's members answer; the last one while offline, else "Offline".
runtime::asio::awaitable<Answer<boost::json::value>> project_members(Core core, std::string project_id);
// Each answers the members after the change. The email and the role go out as given.
runtime::asio::awaitable<Answer<boost::json::value>> invite_member(Core core, std::string project_id, std::string email,
                                                                   std::string role);
runtime::asio::awaitable<Answer<boost::json::value>> remove_member(Core core, std::string project_id, std::string email);
runtime::asio::awaitable<Answer<boost::json::value>> set_member_role(Core core, std::string project_id,
                                                                     std::string email, std::string role);
// Removes this person from a film another account shares with them and ends the share here.
runtime::asio::awaitable<Answer<void>> leave_film(Core core, std::string project_id);

// The account's workspaces, the current place, the shared films and whether one may be made.
Answer<boost::json::value> workspaces(const Core& core);
runtime::asio::awaitable<Answer<boost::json::value>> workspace_members(Core core, std::string workspace_id);
runtime::asio::awaitable<Answer<boost::json::value>> invite_workspace_member(Core core, std::string workspace_id,
                                                                             std::string email, std::string role);
runtime::asio::awaitable<Answer<boost::json::value>> remove_workspace_member(Core core, std::string workspace_id,
                                                                             std::string email);
runtime::asio::awaitable<Answer<boost::json::value>> set_workspace_member_role(Core core, std::string workspace_id,
                                                                               std::string email, std::string role);

// {"email", "name", "photo_url"} of each person the query's first 100 characters find; nobody
// when the server can't be asked.
runtime::asio::awaitable<Answer<People>> people_search(Core core, std::string query);

// What the member, people and workspace services use of the core. Without a run-time nothing is
// asked of the server: the request counts as offline.
sharing::Context sharing_of(const Core& core);

}  // namespace quorvella_core::api
