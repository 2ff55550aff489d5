// A lead's review on the canvas: the reply thread under a sticky note, who has a scene in hand
// and the approval of a shot's frame.

#include "app/commands/command.hpp"
#include "core/api/canvas.hpp"

namespace quorvella_app::commands {

namespace review_room {
namespace {

JsonAnswer note_reply(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto note = a.need<std::string>("noteId");
  auto text = a.need<std::string>("text");
  if (!a) return a.refusal();
  return as_reply(api::note_reply(core, project, note, text));
}

JsonAnswer note_reply_edit(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto reply = a.need<std::string>("replyId");
  auto text = a.need<std::string>("text");
  if (!a) return a.refusal();
  return as_reply(api::note_reply_edit(core, project, reply, text));
}

JsonAnswer note_reply_delete(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto reply = a.need<std::string>("replyId");
  if (!a) return a.refusal();
  return as_reply(api::note_reply_delete(core, project, reply));
}

// No person: the scene is taken back, whatever `name` says.
JsonAnswer assign_scene(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  auto person = a.maybe<std::string>("userId");
  auto name = a.maybe<std::string>("name");
  if (!a) return a.refusal();
  return as_reply(api::assign_scene(core, project, scene, person, name));
}

JsonAnswer approve_shot(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto shot = a.need<std::string>("shotId");
  auto approve = a.need<bool>("approve");
  if (!a) return a.refusal();
  return as_reply(api::approve_shot(core, project, shot, approve));
}

constexpr Handler rows[] = {
    {"note_reply", note_reply},
    {"note_reply_edit", note_reply_edit},
    {"note_reply_delete", note_reply_delete},
    {"assign_scene", assign_scene},
    {"approve_shot", approve_shot},
};

}  // namespace
}  // namespace review_room

const std::span<const Handler> review_handlers = review_room::rows;

}  // namespace quorvella_app::commands
