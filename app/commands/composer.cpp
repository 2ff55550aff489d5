// The picture composer and its reference strip: read, single settings changed, one strip edit
// at a time, the whole content replaced, and references drawn as the page shows them, today's
// or as one run used them.

#include <string>
#include <vector>

#include "app/commands/command.hpp"
#include "core/api/generate.hpp"
#include "core/api/library.hpp"
#include "core/repo/generator.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_app::commands {

namespace composer_room {
namespace {

namespace generator = quorvella_core::repo::generator;
using quorvella_gen::models::GenSettings;
using quorvella_gen::models::Ref;

JsonAnswer get_generator(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::get_generator(core, project));
}

JsonAnswer patch_generator(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto patch = a.need<generator::GenPatch>("patch");
  // Both reads come before the check. With projectId missing and a malformed patch, the reply
  // names projectId only, as the first failure is the one kept.
  if (!a) return a.refusal();
  return as_reply(api::patch_generator(core, project, patch));
}

JsonAnswer edit_references(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto op = a.need<generator::RefOp>("op");
  // Missing or null becomes false in the call below, but a value that won't decode as a bool still
  // refuses the command.
  auto from_panel = a.maybe<bool>("fromPanel");
  if (!a) return a.refusal();
  return as_reply(api::edit_references(core, project, op, from_panel.value_or(false)));
}

JsonAnswer send_to_generator(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto settings = a.need<GenSettings>("settings");
  // The check must come before the core call: a failed read leaves a default-built GenSettings,
  // which would otherwise be passed on as if the page had sent it.
  if (!a) return a.refusal();
  return as_reply(api::send_to_generator(core, project, settings));
}

JsonAnswer resolve_refs(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto refs = a.need<std::vector<Ref>>("refs");
  // Refs that won't decode leave an empty list and a recorded failure; this check keeps that list
  // from reaching the core as a real one.
  if (!a) return a.refusal();
  return as_reply(api::resolve_refs(core, project, refs));
}

JsonAnswer run_refs(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::run_refs(core, project, run));
}

// Each function sits in the `body` field, so it runs as a job on the blocking pool with the core
// at hand, not as a task.
constexpr Handler rows[] = {
    {"get_generator", get_generator},
    {"patch_generator", patch_generator},
    {"edit_references", edit_references},
    {"send_to_generator", send_to_generator},
    {"resolve_refs", resolve_refs},
    {"run_refs", run_refs},
};

}  // namespace
}  // namespace composer_room

// The extern declaration in command.hpp gives this const external linkage; without it the name
// would stay local to this file.
const std::span<const Handler> composer_handlers = composer_room::rows;

}  // namespace quorvella_app::commands
