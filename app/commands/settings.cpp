// The person's own settings (the display name and the assistant's three money limits), and the
// window's remembered view: which tree nodes are open, which tabs and chats were last shown,
// and whatever else the page keeps there.

#include "app/commands/command.hpp"
#include "core/api/canvas.hpp"
#include "core/api/settings.hpp"

namespace quorvella_app::commands {

namespace settings_room {
namespace {

JsonAnswer get_settings(Args&, const api::Core& core) { return as_reply(api::get_settings(core)); }

JsonAnswer set_setting(Args& a, const api::Core& core) {
  auto key = a.need<std::string>("key");
  auto value = a.need<std::string>("value");
  if (!a) return a.refusal();
  return as_reply(api::set_setting(core, key, value));
}

JsonAnswer patch_view_state(Args& a, const api::Core& core) {
  auto patch = a.need<boost::json::object>("patch");
  if (!a) return a.refusal();
  return as_reply(api::patch_view_state(core, patch));
}

JsonAnswer get_view_state(Args&, const api::Core& core) { return as_reply(api::get_view_state(core)); }

constexpr Handler rows[] = {
    {"get_settings", get_settings},
    {"set_setting", set_setting},
    {"patch_view_state", patch_view_state},
    {"get_view_state", get_view_state},
};

}  // namespace
}  // namespace settings_room

const std::span<const Handler> settings_handlers = settings_room::rows;

}  // namespace quorvella_app::commands
