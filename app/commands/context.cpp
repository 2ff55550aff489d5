// A film's context file: reading it, saving the editor's text, starting one, attaching another
// file on this computer and taking over one that has no owner.

#include "app/commands/command.hpp"
#include "core/api/brief.hpp"

namespace quorvella_app::commands {

namespace context_room {
namespace {

JsonAnswer context_read(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::context_read(core, project));
}

JsonAnswer context_save(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto text = a.need<std::string>("text");
  // Missing or null goes on to the core as no hash, which is not the same as an empty string; a
  // value that won't decode refuses the call.
  auto loaded = a.maybe<std::string>("loadedHash");
  if (!a) return a.refusal();
  return as_reply(api::context_save(core, project, text, loaded));
}

JsonAnswer context_create(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto text = a.need<std::string>("text");
  // This looks at recorded failures, not at the values: an empty text sent by the page passes,
  // while a missing one is refused.
  if (!a) return a.refusal();
  return as_reply(api::context_create(core, project, text));
}

JsonAnswer context_set_path(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  // Taken as plain text. Nothing here checks the path itself, and a failure from the core goes
  // back to the page as its sentence.
  auto path = a.need<std::string>("path");
  if (!a) return a.refusal();
  return as_reply(api::context_set_path(core, project, path));
}

JsonAnswer context_take_ownership(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::context_take_ownership(core, project));
}

constexpr Handler rows[] = {
    {"context_read", context_read},
    {"context_save", context_save},
    {"context_create", context_create},
    {"context_set_path", context_set_path},
    {"context_take_ownership", context_take_ownership},
};

}  // namespace
}  // namespace context_room

// A view of rows, not a copy: a handler added to that array is in the span too, with the length
// worked out from the array.
const std::span<const Handler> context_handlers = context_room::rows;

}  // namespace quorvella_app::commands
