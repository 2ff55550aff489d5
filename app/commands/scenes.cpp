// A film's scenes, its Trash, bringing films back, and exporting a film into a folder.

#include "app/commands/command.hpp"
#include "core/api/export.hpp"
#include "core/api/scenes.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_app::commands {

namespace scenes_room {
namespace {

// The handlers below share one shape: read every key, then test `a` once. The test has to come
// after the last read and before the api call, or a request with a refused key would reach the
// core.
JsonAnswer list_scenes(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::list_scenes(core, id));
}

JsonAnswer next_scene_code(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::next_scene_code(core, id));
}

// The code is a required key from the page. Nothing here falls back to next_scene_code, so a page
// that wants the suggested code asks for it first and sends it back.
JsonAnswer create_scene(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto code = a.need<std::string>("code");
  auto title = a.need<std::string>("title");
  if (!a) return a.refusal();
  return as_reply(api::create_scene(core, id, code, title));
}

// Code and title are both needed, so renaming a scene still means sending its present code along
// with the new title.
JsonAnswer update_scene(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  auto code = a.need<std::string>("code");
  auto title = a.need<std::string>("title");
  if (!a) return a.refusal();
  return as_reply(api::update_scene(core, id, scene, code, title));
}

JsonAnswer delete_scene(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  if (!a) return a.refusal();
  return as_reply(api::delete_scene(core, id, scene));
}

JsonAnswer restore_scene(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  if (!a) return a.refusal();
  return as_reply(api::restore_scene(core, id, scene));
}

// The ids arrive as one list and go to the core in the order received, since that order is the
// request itself.
JsonAnswer reorder_scenes(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto order = a.need<std::vector<std::string>>("sceneIds");
  if (!a) return a.refusal();
  return as_reply(api::reorder_scenes(core, id, order));
}

JsonAnswer set_active_scene(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  if (!a) return a.refusal();
  return as_reply(api::set_active_scene(core, id, scene));
}

JsonAnswer trash_list(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::trash_list(core, id));
}

// No key is read, so there is nothing to refuse and Args stays unnamed; the row in table.cpp has
// an empty key list to match.
JsonAnswer project_trash(Args&, const api::Core& core) { return as_reply(api::project_trash(core)); }

// The trashed thing comes under the plain key "id", next to the film's "projectId". All three
// arguments are strings, so swapping two of them would still compile.
JsonAnswer trash_restore(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  auto kind = a.need<std::string>("kind");
  auto item = a.need<std::string>("id");
  if (!a) return a.refusal();
  return as_reply(api::trash_restore(core, id, kind, item));
}

JsonAnswer restore_project(Args& a, const api::Core& core) {
  auto id = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::restore_project(core, id));
}

// A coroutine, because the export is awaited with the blocking side of the runtime handed to it.
// Args and Ctx are held by reference across that wait, so the caller must keep both alive until
// the answer is returned. The strings are moved, as they are not used again.
asio::awaitable<JsonAnswer> export_project(Args& a, Ctx& ctx) {
  auto id = a.need<std::string>("projectId");
  auto folder = a.need<std::string>("folder");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::export_project(*ctx.core, ctx.runtime.blocking(), std::move(id), std::move(folder)));
}

// The second field is a plain function and the third a coroutine; exactly one may be set, hence
// the nullptr for export_project. Each name must match a row in table.cpp, or building Table
// aborts the program.
constexpr Handler rows[] = {
    {"list_scenes", list_scenes},
    {"next_scene_code", next_scene_code},
    {"create_scene", create_scene},
    {"update_scene", update_scene},
    {"delete_scene", delete_scene},
    {"restore_scene", restore_scene},
    {"reorder_scenes", reorder_scenes},
    {"set_active_scene", set_active_scene},
    {"trash_list", trash_list},
    {"project_trash", project_trash},
    {"trash_restore", trash_restore},
    {"restore_project", restore_project},
    {"export_project", nullptr, export_project},
};

}  // namespace
}  // namespace scenes_room

// The span only points at the array, which has static storage, so Table can keep pointers to the
// handlers.
const std::span<const Handler> scenes_handlers = scenes_room::rows;

}  // namespace quorvella_app::commands
