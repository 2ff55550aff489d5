// The window "main" under the display: window events into the page, close requests, the exit
// status, and the remembered size fitted to the screen.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/window_fit.hpp"
#include "base/json.hpp"
#include "core/hub/forward.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace platform = quorvella_app::platform;
namespace json = quorvella_base::json;
using quorvella_test::eval;
using quorvella_test::PageRun;
using quorvella_test::spin_until;
using quorvella_test::toplevel;

// The work area of the display's primary (or first) monitor.
platform::Area screen_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // GDK returns null when no monitor is marked as primary, so the first monitor stands in for it.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  return platform::Area{r.x, r.y, r.width, r.height};
}

TEST(WindowEvents, ThousandsFromFourThreadsArriveWholeAndInOrderPerThread) {
  PageRun page;
  page.run([](platform::GtkShell& shell) {
    ASSERT_EQ(eval(shell, R"js(
      window.got = [];
      window.quorvellaShell.listen("app-event", (p) => window.got.push(p));
      return true;)js"),
              "true");
    // Each thread takes its own copy of this handle and of its number `t`, since the loop changes
    // `t` while earlier threads run.
    auto events = shell.events();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([events, t] {
        for (int i = 0; i < 1000; ++i) {
          boost::json::object o;
          o["type"] = "run_changed";
          o["t"] = t;
          o["i"] = i;
          // A closing script tag, a line separator, quotes and a non-ASCII letter would each show
          // up changed if the payload were escaped wrongly on its way into the page.
          o["text"] = "</script>\u2028 \"quoted\" é";
          ASSERT_TRUE(events->emit("app-event", o));
        }
      });
    }
    // The joins block the thread that drives GTK, so the page can only catch up afterwards, while
    // the next `eval` waits.
    for (auto& th : threads) th.join();
    // `next[t]` is the number expected next from thread t. If event 5 of a thread were lost, 6
    // would meet an expected 5 and be reported; a repeat fails the same way. Threads may
    // interleave freely. After ten seconds the script checks whatever has arrived, so a shortfall
    // shows as a count below 1000.
    EXPECT_EQ(eval(shell, R"js(
      const deadline = Date.now() + 10000;
      while (window.got.length < 4000 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      const next = [0, 0, 0, 0];
      for (const e of window.got) {
        if (e.i !== next[e.t] || e.text !== "</script>\u2028 \"quoted\" é") return "out of order at " + JSON.stringify(e);
        next[e.t]++;
      }
      return next;)js"),
              "[1000,1000,1000,1000]");
  });
}

TEST(Window, ACloseRequestIsHeldBackUntilTheHandlerLetsItGo) {
  PageRun page;
  int exits = 0;
  page.config.run.exiting = [&] { ++exits; };
  const int status = page.run(
      [](platform::GtkShell& shell) {
        // The close request is handled after this body returns: the handler owns its state.
        auto holding = std::make_shared<bool>(true);
        auto asked = std::make_shared<int>(0);
        // Returning true holds the window open; false lets the close go on.
        shell.window().on_close_request([holding, asked] {
          ++*asked;
          return *holding;
        });
        GtkWindow* w = toplevel(shell);
        gtk_window_close(w);
        // `gtk_window_close` only queues the delete event, so the handler isn't asked until the
        // main loop turns.
        spin_until([&] { return *asked == 1; });
        // The condition never holds, so this just runs the loop for a while, giving a close that
        // wasn't held back time to show.
        spin_until([] { return false; }, 0.2);
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
        *holding = false;
        // With `holding` now false the handler lets this one through, which is what ends the run.
        gtk_window_close(w);
      },
      false);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(exits, 1);
}

TEST(Window, ExitFromAWorkerEndsTheRunWithItsStatus) {
  PageRun page;
  int exits = 0;
  page.config.run.exiting = [&] { ++exits; };
  // An exit request without a code (a signal) may keep the program running; one with a code may not.
  page.config.run.keep_running = [] { return true; };
  const int status = page.run(
      [](platform::GtkShell& shell) {
        ::raise(SIGTERM);
        // Gives the signal time to be handled while the loop turns. Had it ended the run, the
        // status below would not be 3.
        spin_until([] { return false; }, 0.2);
        // Joined within the body, so the thread's reference to `shell` can't outlive it.
        std::thread([&shell] { shell.exit(3); }).join();
      },
      false);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(exits, 1);
}

// The set-up holds the main thread while the engines start; a first draw held back behind it
// into the web process's start waited half a second for that process. The page, though, never
// meets the commands before the set-up.
TEST(Window, TheSetUpFollowsTheFirstFrameAndPrecedesThePagesFirstCall) {
  PageRun page;
  // The script sits in the head and calls at once, so the page's call comes as early as a page can
  // make it.
  page.assets->files["/index.html"] = {
      "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"hello.js\"></script></head>"
      "<body></body></html>",
      "text/html"};
  page.assets->files["/hello.js"] = {"window.quorvellaShell.invoke('hello', {});", "text/javascript"};
  bool set_up = false;
  bool drawn = false;
  // Empty means the moment never came, which the comparisons at the end tell apart from false.
  std::optional<bool> drawn_before_set_up;
  std::optional<bool> call_after_set_up;
  // Every frame painted, the first included: the end of each frame clock's paint.
  gpointer clocks = g_type_class_ref(GDK_TYPE_FRAME_CLOCK);
  // The signal is registered when the class is initialised, so the lookup would find nothing
  // without the class reference taken above.
  const guint painted = g_signal_lookup("after-paint", GDK_TYPE_FRAME_CLOCK);
  // An emission hook sees the signal from every frame clock, so it can be set before the window
  // and its clock exist.
  const gulong hook = g_signal_add_emission_hook(
      painted, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        // TRUE keeps the hook installed; FALSE would remove it after one frame.
        return TRUE;
      },
      &drawn, nullptr);
  page.config.setup = [&](platform::GtkShell&) {
    set_up = true;
    // Copied here because later frames set `drawn` whatever the order was.
    drawn_before_set_up = drawn;
  };
  page.dispatcher->handlers["hello"] = [&](const boost::json::object&, platform::PageCallback answer) {
    if (!call_after_set_up) call_after_set_up = set_up;
    answer.value(nullptr);
  };
  page.run([&](platform::GtkShell&) { EXPECT_TRUE(spin_until([&] { return call_after_set_up.has_value(); })); });
  // The hook writes to the local `drawn`, so it goes before that variable does.
  g_signal_remove_emission_hook(painted, hook);
  g_type_class_unref(clocks);
  EXPECT_EQ(drawn_before_set_up, std::optional<bool>(true)) << "the set-up ran before the window's first frame";
  EXPECT_EQ(call_after_set_up, std::optional<bool>(true));
}

TEST(Window, SizeAndPositionAreRememberedAndADamagedFileIsIgnored) {
  quorvella_test::TempDir dir;
  const auto file = dir / ".window-state.json";
  {
    // The temporary stream closes at the end of this statement, so the cut-off JSON is on disk
    // before the program reads it.
    std::ofstream(file) << "{\"width\": 1200, \"height\"";
    PageRun page;
    page.config.data_folder = dir.path();
    page.run([](platform::GtkShell& shell) {
      int w = 0;
      int h = 0;
      gtk_window_get_size(toplevel(shell), &w, &h);
      const platform::Area work = screen_work_area();
      EXPECT_EQ(w, std::min(1512, work.width));
      EXPECT_EQ(h, std::min(945, work.height));
    });
  }
  const platform::Area work = screen_work_area();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first run has ended by now and must have replaced the damaged text with a whole document.
  auto saved = json::parse_strict(text);
  ASSERT_TRUE(saved) << text;
  // The fitted size is what gets saved: on a work area 1280 wide, 1280 and not 1512.
  EXPECT_EQ(saved.value().at("width"), std::min(1512, work.width));
  EXPECT_EQ(saved.value().at("height"), std::min(945, work.height));
  {
    std::ofstream(file, std::ios::trunc) << R"({"width":1300,"height":800,"x":10,"y":20,"maximized":false})";
    PageRun page;
    page.config.data_folder = dir.path();
    page.run([](platform::GtkShell& shell) {
      int w = 0;
      int h = 0;
      gtk_window_get_size(toplevel(shell), &w, &h);
      const platform::Area work = screen_work_area();
      EXPECT_EQ(w, std::min(1300, work.width));
      EXPECT_EQ(h, std::min(800, work.height));
    });
  }
}

TEST(WindowFit, TheSizeIsCutToTheWorkAreaAndAPositionOutsideIsCentred) {
  struct Case {
    const char* what;
    int width, height;
    std::optional<std::pair<int, int>> position;
    platform::Area work, placed;
  };
  const platform::Area laptop{0, 27, 1280, 773};
  // Centring halves the spare room and rounds down: 1200x700 on the laptop gives x = (1280 - 1200)
  // / 2 = 40 and y = 27 + 73 / 2 = 63. A remembered x of 400 would end at 1500, past 1280, so that
  // window is centred at 90 instead. On the second monitor the area's own origin counts: 1920 +
  // 1048 / 2 = 2444.
  const Case cases[] = {
      {"larger than the screen", 1512, 945, std::nullopt, laptop, {0, 27, 1280, 773}},
      {"smaller, centred", 1200, 700, std::nullopt, laptop, {40, 63, 1200, 700}},
      {"remembered inside", 1100, 700, std::make_pair(100, 50), laptop, {100, 50, 1100, 700}},
      {"remembered past the edge", 1100, 700, std::make_pair(400, 50), laptop, {90, 63, 1100, 700}},
      {"remembered on a monitor that is gone", 1100, 700, std::make_pair(-2000, 0), laptop, {90, 63, 1100, 700}},
      {"a second monitor's area", 1512, 945, std::nullopt, {1920, 0, 2560, 1400}, {2444, 227, 1512, 945}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::fit_window(c.width, c.height, c.position, c.work), c.placed) << c.what;
  }
}

}  // namespace
