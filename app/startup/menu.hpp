#pragma once
// The menu bar, and the reactions to menu choices, close requests and notification taps.

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "app/platform/shell.hpp"
#include "app/startup/quit.hpp"

namespace quorvella_core::hub {
class Emitter;
}

namespace quorvella_app {

// Four submenus: "Quorvella", "Edit", "View", "Window".
std::vector<platform::Submenu> app_menu();

// What the handlers act on; the GTK shell gives its own, tests give the recording fakes.
struct Surface {
  platform::Shell& shell;
  platform::Window& window;
  const platform::Menu& menu;
  std::shared_ptr<quorvella_core::hub::Emitter> events;
  // Set once quitting starts; the process's own unless a test gives one.
  std::atomic<bool>* quitting = &FLUSHING;
};

// "check_updates" → "check-updates" (null); "show_cursors" → "show-cursors" with the item's mark
// (true when it can't be read); "quit" → quitting; anything else is the standard items' own.
void on_menu(const Surface& surface, std::string_view id);

// A close request while not quitting keeps the window and starts quitting; true keeps it open.
bool hold_close(platform::Shell& shell, std::atomic<bool>& flag);

// Out of the minimised state, shown, focused; in that order.
void bring_forward(platform::Window& window);

// The single-instance callback: nothing until `Core` is there; then the window comes forward on
// the main thread.
void on_hand_over(platform::Shell& shell, platform::Window& window);

// "tap": the window comes forward on the main thread, then `bell_open` with the extra map's
// "bell_line" when that is a text.
void on_tap(const Surface& surface, std::string_view action, const boost::json::object& extra);

}  // namespace quorvella_app
