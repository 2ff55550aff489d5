// The menu bar's items, what choosing them sends, taps on banners and the hand-over callback.

#include <memory>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/platform/gtk_shell.hpp"
#include "app/startup/core.hpp"
#include "app/startup/menu.hpp"
#include "tests/fakes/shell/recording.hpp"

namespace {

namespace hub = quorvella_core::hub;
namespace platform = quorvella_app::platform;
using Kind = platform::MenuItem::Kind;

// Member order matters: rx subscribes through hub, so hub has to be declared first. Core is left
// out at the start because several tests check what happens before it exists; add_core puts it in.
struct Fixture {
  quorvella_test::FakeShell shell;
  quorvella_test::FakeWindow window;
  quorvella_test::FakeMenu menu;
  std::shared_ptr<quorvella_test::FakeEmitter> events = std::make_shared<quorvella_test::FakeEmitter>();
  std::shared_ptr<hub::Hub> hub = std::make_shared<hub::Hub>();
  hub::Receiver<hub::AppEvent> rx = hub->subscribe();

  quorvella_app::Surface surface() { return {shell, window, menu, events}; }
  // The Core shares the fixture's hub, so what a handler sends through Core arrives at rx.
  void add_core() { shell.state().manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{hub})); }
  // Drains the receiver, so a second call returns just what came since the first. Received values
  // that aren't an AppEvent are skipped.
  std::vector<std::string> hub_events() {
    std::vector<std::string> out;
    while (auto got = rx.try_recv()) {
      if (const auto* e = std::get_if<hub::AppEvent>(&*got)) out.push_back(boost::json::serialize(to_json(*e)));
    }
    return out;
  }
};

TEST(Menu, TheBarHoldsTheItemsInOrder) {
  // title: "id[label|accelerator|checked]" for own items, "std:id" for standard ones, "-" between.
  std::vector<std::string> seen;
  for (const auto& sub : quorvella_app::app_menu()) {
    std::string line = sub.title + ":";
    for (const auto& item : sub.items) {
      if (item.kind == Kind::separator) {
        line += " -";
      } else if (item.kind == Kind::standard) {
        line += " std:" + item.id;
      } else {
        // An item without a mark leaves the last field empty, which keeps it apart from one whose
        // mark is off. The update item has neither accelerator nor mark and ends in "||]";
        // show_cursors starts marked and ends in "|on]".
        line += " " + item.id + "[" + item.label + "|" + item.accelerator + "|" +
                (item.checked ? (*item.checked ? "on" : "off") : "") + "]";
      }
    }
    seen.push_back(line);
  }
  const std::vector<std::string> want{
      "Quorvella: std:about check_updates[Check for Updates\u2026||] - quit[Quit Quorvella|CmdOrCtrl+Q|]",
      "Edit: std:undo std:redo - std:cut std:copy std:paste std:select_all",
      "View: show_cursors[Show cursors|Alt+CmdOrCtrl+Backslash|on] - std:fullscreen",
      "Window: std:minimize std:maximize",
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(platform::gtk_accelerator("CmdOrCtrl+Q"), "<Primary>q");
}

TEST(Menu, ChoicesSendTheirWindowEvents) {
  Fixture f;
  // The handler's surface carries the same fake menu that is being set, so on_menu can look up the
  // mark there.
  f.menu.set(quorvella_app::app_menu(), [&](std::string_view id) { quorvella_app::on_menu(f.surface(), id); });
  f.menu.choose("check_updates");
  f.menu.choose("show_cursors");  // the mark flips to off before the handler reads it
  // The mark starts on, so the first choice reads off and sends false, and this one flips it back
  // and sends true.
  f.menu.choose("show_cursors");
  // Four choices but three expected events: "about" sends nothing to the window.
  f.menu.choose("about");
  const std::vector<std::string> want{"check-updates null", "show-cursors false", "show-cursors true"};
  EXPECT_EQ(f.events->sent(), want);
  EXPECT_FALSE(f.shell.exit_code());
}

TEST(Menu, AnUnreadableMarkCountsAsShown) {
  Fixture f;  // no menu set: the item can't be found
  quorvella_app::on_menu(f.surface(), "show_cursors");
  EXPECT_EQ(f.events->sent(), std::vector<std::string>{"show-cursors true"});
}

TEST(Menu, QuitGoesThroughTheQuitSequence) {
  Fixture f;  // no Core: quitting ends at once with 0
  // With a Core present, quitting would first flush and wait for the page or the timer. Without
  // one the exit code is there as soon as the call returns.
  quorvella_app::on_menu(f.surface(), "quit");
  EXPECT_EQ(f.shell.exit_code(), 0);
}

TEST(Tap, BringsTheWindowForwardThenOpensTheBellAtATextLine) {
  Fixture f;
  f.add_core();
  quorvella_app::on_tap(f.surface(), "tap", boost::json::object{{"bell_line", "ntf_1"}});
  EXPECT_TRUE(f.window.calls().empty());  // nothing until the main thread runs the job
  // One posted job does both parts, raising the window and sending the hub event.
  EXPECT_EQ(f.shell.run_posted(), 1);
  EXPECT_EQ(f.window.calls(), (std::vector<std::string>{"deiconify", "show", "present"}));
  const auto sent = f.hub_events();
  ASSERT_EQ(sent.size(), 1U);
  // Looks for fragments, so the order of the fields in the JSON doesn't matter.
  EXPECT_NE(sent[0].find("\"type\":\"bell_open\""), std::string::npos);
  EXPECT_NE(sent[0].find("\"id\":\"ntf_1\""), std::string::npos);
}

TEST(Tap, WithoutATextLineOnlyTheWindowComesForward) {
  // No key, a number and a null all count as having no text line: the window still comes forward,
  // but no event goes to the hub.
  for (const auto& extra : {boost::json::object{}, boost::json::object{{"bell_line", 7}},
                            boost::json::object{{"bell_line", nullptr}}}) {
    Fixture f;
    f.add_core();
    quorvella_app::on_tap(f.surface(), "tap", extra);
    f.shell.run_posted();
    EXPECT_EQ(f.window.calls(), (std::vector<std::string>{"deiconify", "show", "present"}));
    EXPECT_TRUE(f.hub_events().empty()) << boost::json::serialize(extra);
  }
  // A fresh fixture, so jobs posted by the taps above can't be counted here.
  Fixture other;
  quorvella_app::on_tap(other.surface(), "dismiss", boost::json::object{{"bell_line", "x"}});
  EXPECT_EQ(other.shell.run_posted(), 0);
}

TEST(HandOver, NothingComesForwardBeforeCoreThenInOrder) {
  Fixture f;
  quorvella_app::on_hand_over(f.shell, f.window);
  EXPECT_EQ(f.shell.run_posted(), 0);
  EXPECT_TRUE(f.window.calls().empty());
  f.add_core();
  quorvella_app::on_hand_over(f.shell, f.window);
  // A count of one also shows that the call made before Core was dropped, not kept for later.
  EXPECT_EQ(f.shell.run_posted(), 1);
  EXPECT_EQ(f.window.calls(), (std::vector<std::string>{"deiconify", "show", "present"}));
}

}  // namespace
