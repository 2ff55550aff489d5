// The Generate press and what follows it before pictures exist: the pre-flight check, the
// person's answer to the assistant's proposed run, a retry as a new run and asking once more
// about a run whose outcome is unknown.

#include <optional>
#include <string>

#include "app/commands/command.hpp"
#include "core/api/generate.hpp"
#include "core/api/run_ops.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_app::commands {

namespace generate_room {
namespace {

using quorvella_gen::models::GenSettings;

// The project and the scene are required, while `intentId` and `acceptPrice` may be left out and
// then reach the core as absent, not as an empty string or a zero price.
JsonAnswer generate(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  auto intent = a.maybe<std::string>("intentId");
  auto price = a.maybe<double>("acceptPrice");
  if (!a) return a.refusal();
  return as_reply(api::generate(core, project, scene, intent, price));
}

// Here the settings come from the page, and the scene is optional, unlike in generate. Note the
// order of the call: settings stand before scene, and scene and intent are both optional strings,
// so swapping them would still compile.
JsonAnswer generate_with(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto settings = a.need<GenSettings>("settings");
  auto scene = a.maybe<std::string>("sceneId");
  auto intent = a.maybe<std::string>("intentId");
  auto price = a.maybe<double>("acceptPrice");
  if (!a) return a.refusal();
  return as_reply(api::generate_with(core, project, settings, scene, intent, price));
}

// Takes the same project and settings as generate_with, but no scene, intent or price, since it
// asks about the settings alone.
JsonAnswer check_settings(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto settings = a.need<GenSettings>("settings");
  if (!a) return a.refusal();
  return as_reply(api::check_settings(core, project, settings));
}

// The run id is enough here and in decline_run: neither asks the page for a project.
JsonAnswer confirm_run(Args& a, const api::Core& core) {
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::confirm_run(core, run));
}

JsonAnswer decline_run(Args& a, const api::Core& core) {
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::decline_run(core, run));
}

// The settings aren't asked for again; the run id stands for them. Intent and price are read anew
// from this request.
JsonAnswer retry_run(Args& a, const api::Core& core) {
  auto run = a.need<std::string>("runId");
  auto intent = a.maybe<std::string>("intentId");
  auto price = a.maybe<double>("acceptPrice");
  if (!a) return a.refusal();
  return as_reply(api::retry_run(core, run, intent, price));
}

JsonAnswer check_again(Args& a, const api::Core& core) {
  auto run = a.need<std::string>("runId");
  if (!a) return a.refusal();
  return as_reply(api::check_again(core, run));
}

// The string is the name a command is listed under; all of these are plain handlers, so the third
// place is left out.
constexpr Handler rows[] = {
    {"generate", generate},
    {"generate_with", generate_with},
    {"check_settings", check_settings},
    {"confirm_run", confirm_run},
    {"decline_run", decline_run},
    {"retry_run", retry_run},
    {"check_again", check_again},
};

}  // namespace
}  // namespace generate_room

const std::span<const Handler> generate_handlers = generate_room::rows;

}  // namespace quorvella_app::commands
