/*
 * Defines the menu bar and carries out what the user does with it, with the window's close button
 * and with notifications. Menu choices become events for the page or start quitting, and a close
 * request takes the same quitting path through `begin_quit`. Work on the window from a hand-over
 * or a tap is posted to the shell instead of being done in the callback.
 */
#include "app/startup/menu.hpp"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "app/startup/core.hpp"
#include "app/startup/quit.hpp"
#include "core/hub/forward.hpp"

namespace quorvella_app {

namespace {

using platform::MenuItem;

MenuItem own(std::string id, std::string label, std::string accelerator = {}, std::optional<bool> checked = {}) {
  return MenuItem{MenuItem::Kind::own, std::move(id), std::move(label), std::move(accelerator), checked};
}
MenuItem standard(std::string id) { return MenuItem{MenuItem::Kind::standard, std::move(id), {}, {}, {}}; }
MenuItem separator() { return MenuItem{MenuItem::Kind::separator, {}, {}, {}, {}}; }

}  // namespace

void bring_forward(platform::Window& window) {
  window.deiconify();
  window.show();
  window.present();
}

void on_hand_over(platform::Shell& shell, platform::Window& window) {
  if (!shell.state().get<Core>()) return;
  // The window is captured by reference, so it must still exist when the posted work runs.
  shell.post([&window] { bring_forward(window); });
}

// The ids given to `own` are the ones `on_menu` compares against, so the two must change together.
// "show_cursors" starts marked, which agrees with the fallback used there.
std::vector<platform::Submenu> app_menu() {
  return {
      {"Quorvella",
       {standard("about"), own("check_updates", "Check for Updates\u2026"), separator(),
        own("quit", "Quit Quorvella", "CmdOrCtrl+Q")}},
      {"Edit",
       {standard("undo"), standard("redo"), separator(), standard("cut"), standard("copy"), standard("paste"),
        standard("select_all")}},
      {"View",
       {own("show_cursors", "Show cursors", "Alt+CmdOrCtrl+Backslash", true), separator(), standard("fullscreen")}},
      {"Window", {standard("minimize"), standard("maximize")}},
  };
}

void on_menu(const Surface& surface, std::string_view id) {
  if (id == "check_updates") {
    (void)surface.events->emit("check-updates", nullptr);
  } else if (id == "show_cursors") {
    const bool on = surface.menu.checked("show_cursors").value_or(true);
    (void)surface.events->emit("show-cursors", on);
  } else if (id == "quit") {
    startup::begin_quit(surface.shell, *surface.quitting, flush_wait);
  }
}

// `begin_quit` sets the flag, so the first request is held and a later one gets false and lets the
// window close. Without that check the window would go before the page had its time to save.
bool hold_close(platform::Shell& shell, std::atomic<bool>& flag) {
  if (flag.load()) return false;
  startup::begin_quit(shell, flag, flush_wait);
  return true;
}

void on_tap(const Surface& surface, std::string_view action, const boost::json::object& extra) {
  if (action != "tap") return;
  std::optional<std::string> line;
  // A missing or non-text value leaves `line` empty, and the tap then only brings the window
  // forward.
  if (const auto* value = extra.if_contains("bell_line"); value != nullptr && value->is_string()) {
    line = std::string(value->get_string());
  }
  // The posted work may run after `surface` is gone, so it captures the shell and window
  // themselves and owns its copy of the line.
  platform::Shell& shell = surface.shell;
  platform::Window& window = surface.window;
  shell.post([&shell, &window, line = std::move(line)] {
    bring_forward(window);
    if (!line) return;
    // The core is looked up when the work runs, not at the tap; while there is none, the line is
    // dropped.
    if (const auto core = shell.state().get<Core>(); core && core->hub) {
      core->hub->send(quorvella_core::hub::events::BellOpen{*line});
    }
  });
}

}  // namespace quorvella_app
