// The quit sequence through the real shell under the display: a termination signal and Ctrl+Q
// each ask the page to save once, and the program ends when its time is up.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <variant>

#include <gtest/gtest.h>

#include "app/startup/core.hpp"
#include "app/startup/main.hpp"
#include "app/startup/quit.hpp"
#include "tests/app/startup/flushes.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

namespace platform = quorvella_app::platform;
namespace hub = quorvella_core::hub;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using quorvella_test::spin_until;
using quorvella_test::toplevel;

// Ctrl+Q as the display would deliver it to the window.
void press_ctrl_q(platform::GtkShell& shell) {
  GtkWindow* w = toplevel(shell);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_q;
  event->key.state = GDK_CONTROL_MASK;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_q, &keys, &n) && n > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Runs the wired shell with `Core` registered, fires `trigger`, and checks the sequence: one
// flush, the page's full time, exit 0 once.
void expect_quit_sequence(const std::function<void(platform::GtkShell&)>& trigger) {
  quorvella_test::PageRun page;
  std::atomic<bool> flag{false};
  int exits = 0;
  page.config.run.exiting = [&] { ++exits; };
  quorvella_app::startup::wire(page.config, flag);
  auto events = std::make_shared<hub::Hub>();
  auto rx = events->subscribe();
  clock_type::time_point asked;
  const int status = page.run(
      [&](platform::GtkShell& shell) {
        shell.state().manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{events}));
        asked = clock_type::now();
        trigger(shell);
        EXPECT_TRUE(spin_until([&] { return flag.load(); }, 5));
      },
      false);
  const auto took = clock_type::now() - asked;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(quorvella_test::flushes(rx), 1);
  // The page here never answers, so the program waits its full time.
  EXPECT_GE(took, quorvella_app::flush_wait - 50ms);
}

TEST(ShellQuit, ATerminationSignalStartsTheQuitSequence) {
  expect_quit_sequence([](platform::GtkShell&) { ::raise(SIGTERM); });
}

TEST(ShellQuit, CtrlQStartsTheQuitSequence) { expect_quit_sequence(press_ctrl_q); }

}  // namespace
