// The video composer: the person's draft read and stored, a scene's picture as its start frame,
// and the clips of the draft started for a scene.

#include <optional>
#include <string>

#include "app/commands/command.hpp"
#include "core/api/videos.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_app::commands {

namespace video_composer_room {
namespace {

using quorvella_gen::models::GenSettings;

// The id is read first and the arguments are tested once; the core is reached only when that test
// passes, and as_reply turns its result into the answer.
JsonAnswer get_video_draft(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  return as_reply(api::get_video_draft(core, project));
}

// Both arguments are read before the one test, so settings that are refused never reach the stored
// draft.
JsonAnswer set_video_draft(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto settings = a.need<GenSettings>("settings");
  if (!a) return a.refusal();
  return as_reply(api::set_video_draft(core, project, settings));
}

JsonAnswer make_video_start(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto image = a.need<std::string>("imageId");
  if (!a) return a.refusal();
  return as_reply(api::make_video_start(core, project, image));
}

// Only the project and the scene are required. A missing intentId or acceptPrice goes on as an
// empty optional, so a price of 0 stays distinct from no price given.
JsonAnswer generate_videos(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  auto intent = a.maybe<std::string>("intentId");
  auto price = a.maybe<double>("acceptPrice");
  if (!a) return a.refusal();
  return as_reply(api::generate_videos(core, project, scene, intent, price));
}

// Each name must also be a row of the page's table, or the program ends at start.
constexpr Handler rows[] = {
    {"get_video_draft", get_video_draft},
    {"set_video_draft", set_video_draft},
    {"make_video_start", make_video_start},
    {"generate_videos", generate_videos},
};

}  // namespace
}  // namespace video_composer_room

const std::span<const Handler> video_composer_handlers = video_composer_room::rows;

}  // namespace quorvella_app::commands
