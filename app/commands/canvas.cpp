// The canvas commands: opening a canvas, applying a batch of operations, a person's view of a
// canvas, where pictures are used and which notes they carry, a scene's shot covers, locking a
// picture as a library folder's look, and undoing what an assistant's change card changed.

#include "app/commands/command.hpp"
#include "core/api/canvas.hpp"
#include "core/api/chats.hpp"
#include "core/api/library.hpp"
#include "core/canvas/ops.hpp"

namespace quorvella_app::commands {

namespace canvas_room {
namespace {

namespace ops = quorvella_core::canvas::ops;
using Ids = std::vector<std::string>;

JsonAnswer canvas_get(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto scene = a.maybe<std::string>("sceneId");
  if (!a) return a.refusal();
  return as_reply(api::canvas_get(core, project, scene));
}

// One element that doesn't read refuses the whole batch, before anything is applied.
JsonAnswer canvas_apply(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto canvas = a.need<std::string>("canvasId");
  auto batch = a.need<std::vector<ops::CanvasOp>>("ops");
  auto op_id = a.maybe<std::string>("opId");
  auto base = a.maybe<std::int64_t>("base");
  if (!a) return a.refusal();
  return as_reply(api::canvas_apply(core, project, canvas, batch, op_id, base));
}

JsonAnswer canvas_set_state(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto canvas = a.need<std::string>("canvasId");
  auto state = a.need<boost::json::value>("state");
  if (!a) return a.refusal();
  return as_reply(api::canvas_set_state(core, project, canvas, state));
}

JsonAnswer image_uses(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto images = a.need<Ids>("imageIds");
  if (!a) return a.refusal();
  return as_reply(api::image_uses(core, project, images));
}

JsonAnswer image_notes(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto images = a.need<Ids>("imageIds");
  if (!a) return a.refusal();
  return as_reply(api::image_notes(core, project, images));
}

JsonAnswer scene_shot_covers(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  if (!a) return a.refusal();
  return as_reply(api::scene_shot_covers(core, project, scene));
}

JsonAnswer lock_image(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto folder = a.need<std::string>("folderId");
  auto image = a.need<std::string>("imageId");
  if (!a) return a.refusal();
  return as_reply(api::lock_image(core, project, folder, image));
}

JsonAnswer undo_card(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto message = a.need<std::string>("messageId");
  if (!a) return a.refusal();
  return as_reply(api::undo_card(core, project, message));
}

constexpr Handler rows[] = {
    {"canvas_get", canvas_get},
    {"canvas_apply", canvas_apply},
    {"canvas_set_state", canvas_set_state},
    {"image_uses", image_uses},
    {"image_notes", image_notes},
    {"scene_shot_covers", scene_shot_covers},
    {"lock_image", lock_image},
    {"undo_card", undo_card},
};

}  // namespace
}  // namespace canvas_room

const std::span<const Handler> canvas_handlers = canvas_room::rows;

}  // namespace quorvella_app::commands
