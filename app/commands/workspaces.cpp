// The home screen's places: the account's workspaces, the place chosen, the place of a film, and
// a new workspace and the members of one. The first three read and write here on the pool; the
// others ask the server and are awaited.

#include <optional>
#include <string>

#include "app/commands/command.hpp"
#include "core/api/films.hpp"
#include "core/api/people.hpp"
#include "core/api/workspaces.hpp"

namespace quorvella_app::commands {

namespace workspaces_room {
namespace {

// Takes no arguments, so there is nothing to test or refuse. The api:: prefix is needed: the bare
// name would mean this function itself.
JsonAnswer workspaces(Args&, const api::Core& core) { return as_reply(api::workspaces(core)); }

// Missing or null: the films shared with this person.
JsonAnswer set_workspace(Args& a, const api::Core& core) {
  // The id stays an optional all the way to the core, because its absence is a choice of its own
  // and not an error. The test still follows, so a refusal recorded by this read ends the command
  // before the place is changed.
  auto workspace = a.maybe<std::string>("workspaceId");
  if (!a) return a.refusal();
  return as_reply(api::set_workspace(core, workspace));
}

// Goes from a film to its place: it takes the project's id and no workspace id.
JsonAnswer home_of_film(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::home_of_film(core, project));
}

// The name is tested only for being there as a string; it goes to the core untrimmed and otherwise
// unchecked.
asio::awaitable<JsonAnswer> create_workspace(Args& a, Ctx& ctx) {
  auto name = a.need<std::string>("name");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::create_workspace(*ctx.core, std::move(name)));
}

// The wait suspends this coroutine, not its thread. Args and Ctx are references and must outlive
// it.
asio::awaitable<JsonAnswer> workspace_members(Args& a, Ctx& ctx) {
  auto workspace = a.need<std::string>("workspaceId");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::workspace_members(*ctx.core, std::move(workspace)));
}

// Workspace, email and role are all strings, so the compiler can't catch a swapped pair; keep them
// in this order. The role is passed on as text, without a check against known roles.
asio::awaitable<JsonAnswer> invite_workspace_member(Args& a, Ctx& ctx) {
  auto workspace = a.need<std::string>("workspaceId");
  auto email = a.need<std::string>("email");
  auto role = a.need<std::string>("role");
  if (!a) co_return a.refusal();
  co_return as_reply(
      co_await api::invite_workspace_member(*ctx.core, std::move(workspace), std::move(email), std::move(role)));
}

asio::awaitable<JsonAnswer> set_workspace_member_role(Args& a, Ctx& ctx) {
  auto workspace = a.need<std::string>("workspaceId");
  auto email = a.need<std::string>("email");
  auto role = a.need<std::string>("role");
  if (!a) co_return a.refusal();
  co_return as_reply(
      co_await api::set_workspace_member_role(*ctx.core, std::move(workspace), std::move(email), std::move(role)));
}

// The member is named by email within the workspace, as in the two commands above, not by an id of
// their own.
asio::awaitable<JsonAnswer> remove_workspace_member(Args& a, Ctx& ctx) {
  auto workspace = a.need<std::string>("workspaceId");
  auto email = a.need<std::string>("email");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::remove_workspace_member(*ctx.core, std::move(workspace), std::move(email)));
}

// Names must fit the table's limit of 25 bytes, and "set_workspace_member_role" uses all of them:
// 3 + 9 + 6 + 4 letters and 3 underscores.
constexpr Handler rows[] = {
    {"workspaces", workspaces},
    {"set_workspace", set_workspace},
    {"home_of_film", home_of_film},
    {"create_workspace", nullptr, create_workspace},
    {"workspace_members", nullptr, workspace_members},
    {"invite_workspace_member", nullptr, invite_workspace_member},
    {"set_workspace_member_role", nullptr, set_workspace_member_role},
    {"remove_workspace_member", nullptr, remove_workspace_member},
};

}  // namespace
}  // namespace workspaces_room

const std::span<const Handler> workspaces_handlers = workspaces_room::rows;

}  // namespace quorvella_app::commands
