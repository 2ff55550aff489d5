// The window's remembered view: which tree nodes are open, which tabs and chats were last
// shown, and whatever else the page keeps there.

#include "app/commands/command.hpp"
#include "core/api/canvas.hpp"

namespace quorvella_app::commands {

namespace {

Reply patch_view_state(Args& a, const api::Core& core) {
  auto patch = a.need<boost::json::object>("patch");
  if (!a) return a.refusal();
  return give(api::patch_view_state(core, patch));
}

Reply get_view_state(Args&, const api::Core& core) { return give(api::get_view_state(core)); }

constexpr Handler rows[] = {
    {"patch_view_state", patch_view_state},
    {"get_view_state", get_view_state},
};

}  // namespace

const std::span<const Handler> settings_handlers = rows;

}  // namespace quorvella_app::commands
