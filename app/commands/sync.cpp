// The save line and presence: the sync engine's status and a pass asked for now, whether a film's
// changes have all left this computer, and where this window is and points in a film. All but
// `project_saved` only touch the engine's memory, so they run on a run-time worker without an
// origin; without an engine they answer as if all were saved and do nothing.

#include <optional>
#include <string>
#include <vector>

#include "app/commands/command.hpp"
#include "core/api/live.hpp"
#include "core/api/sync.hpp"
#include "core/sync/worker_state.hpp"

namespace quorvella_app::commands {

namespace sync_room {
namespace {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;

// {"state", "pending", "projects"}, as the "sync_status" event carries it.
json::value status_json(const quorvella_core::hub::events::SyncStatus& s) {
  json::array projects;
  projects.reserve(s.projects.size());
  for (const std::string& id : s.projects) projects.emplace_back(id);
  return json::object{{"state", quorvella_core::sync::worker::json_value(s.state)},
                      {"pending", s.pending},
                      {"projects", std::move(projects)}};
}

asio::awaitable<JsonAnswer> sync_status(Args&, Ctx& ctx) {
  auto status = api::sync_status(*ctx.core);
  if (!status) co_return outcome::failure(status.error());
  co_return outcome::success(status_json(status.value()));
}

asio::awaitable<JsonAnswer> sync_poke(Args&, Ctx& ctx) { co_return as_reply(api::sync_poke(*ctx.core)); }

JsonAnswer project_saved(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::project_saved(core, project));
}

asio::awaitable<JsonAnswer> live_here(Args& a, Ctx& ctx) {
  auto project = a.maybe<std::string>("projectId");
  auto tab = a.maybe<json::value>("tab");
  auto place = a.maybe<std::string>("place");
  if (!a) co_return a.refusal();
  co_return as_reply(api::live_here(*ctx.core, std::move(project), std::move(tab), std::move(place)));
}

asio::awaitable<JsonAnswer> live_cursor(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto place = a.maybe<std::string>("place");
  auto x = a.need<double>("x");
  auto y = a.need<double>("y");
  auto selection = a.need<std::vector<std::string>>("sel");
  if (!a) co_return a.refusal();
  co_return as_reply(api::live_cursor(*ctx.core, project, std::move(place), std::move(selection), x, y));
}

constexpr Handler rows[] = {
    {"sync_status", nullptr, sync_status},
    {"sync_poke", nullptr, sync_poke},
    {"project_saved", project_saved},
    {"live_here", nullptr, live_here},
    {"live_cursor", nullptr, live_cursor},
};

}  // namespace
}  // namespace sync_room

const std::span<const Handler> sync_handlers = sync_room::rows;

}  // namespace quorvella_app::commands
