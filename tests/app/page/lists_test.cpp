// A <select>'s list on the program's page opens on the screen: the aspect list of the Generate
// composer, which sits at the foot of a window near the foot of the screen, goes above its select
// when the rows don't fit below, every row inside the monitor, where the pointer can reach it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app/page/fixture.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

using quorvella_test::Page;
using quorvella_test::spin_until;

// The shown list of `view`'s <select>: a popup window attached to it.
GtkWidget* shown_list(WebKitWebView* view) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at != nullptr; at = at->next) {
    auto* w = GTK_WINDOW(at->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && gtk_window_get_attached_to(w) == GTK_WIDGET(view) &&
        gtk_widget_get_mapped(GTK_WIDGET(w)))
      found = GTK_WIDGET(w);
  }
  g_list_free(all);
  return found;
}

GdkRectangle on_screen(GdkWindow* window) {
  GdkRectangle r{};
  gdk_window_get_origin(window, &r.x, &r.y);
  r.width = gdk_window_get_width(window);
  r.height = gdk_window_get_height(window);
  return r;
}

std::string text(const GdkRectangle& r) { return fmt::format("{}x{} at {},{}", r.width, r.height, r.x, r.y); }

// Escape, as the display brings it to the list (which goes at the press).
void press_escape(GtkWidget* list) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(list)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_Escape;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(list))));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

class ListsPage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    ProgramPage::SetUp();
    film_signed_in();
  }
};

TEST_F(ListsPage, TheAspectListOfAComposerAtTheScreensFootOpensAboveItsSelectOnTheScreen) {
  start([&](Page& page) {
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", film), 30));
    ASSERT_TRUE(page.click(fmt::format(".card[data-id='{}']", film)));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=scene][data-id='{}']"))js", scene), 30));
    ASSERT_TRUE(page.click(fmt::format("[data-row=scene][data-id='{}']", scene)));
    const std::string select = R"(document.querySelector("[data-slot=generate] [data-composer] select[aria-label=Aspect]"))";
    ASSERT_TRUE(page.until(select + "?.options.length > 6"))
        << page.eval(fmt::format("return {}?.options.length ?? 'no select';", select));
    const boost::json::value box = boost::json::parse(page.eval(fmt::format(
        "const r = {}.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];", select)));
    const auto at = [&](std::size_t i) { return box.as_array().at(i).to_number<double>(); };

    GtkWidget* view = GTK_WIDGET(page.view());
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gtk_widget_get_display(view), gtk_widget_get_window(view)),
                             &area);
    int view_x = 0;
    int view_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &view_x, &view_y);
    const GdkRectangle anchor{view_x + static_cast<int>(at(0)), view_y + static_cast<int>(at(1)),
                              static_cast<int>(at(2)), static_cast<int>(at(3))};
    // The select sits where a list of its rows can't open below it.
    ASSERT_GT(anchor.y + anchor.height + 200, area.y + area.height) << text(anchor) << " on " << text(area);

    page.click_at(at(0) + at(2) / 2, at(1) + at(3) / 2);
    GtkWidget* list = nullptr;
    ASSERT_TRUE(spin_until([&] { return (list = shown_list(page.view())) != nullptr; }, 10)) << "no list opened";
    // Placed and sized once it shows.
    spin_until([] { return false; }, 0.3);
    const GdkRectangle shown = on_screen(gtk_widget_get_window(list));
    page.screen_snapshot("program-aspect-list");
    EXPECT_GE(shown.y, area.y) << text(shown) << " on " << text(area);
    EXPECT_LE(shown.y + shown.height, area.y + area.height) << text(shown) << " on " << text(area);
    EXPECT_GE(shown.x, area.x) << text(shown) << " on " << text(area);
    EXPECT_LE(shown.x + shown.width, area.x + area.width) << text(shown) << " on " << text(area);
    // Above the select, its rows clear of it (the page's fraction of a pixel aside).
    EXPECT_LE(shown.y + shown.height, anchor.y + 1) << text(shown) << " over the select's " << text(anchor);

    press_escape(list);
    EXPECT_TRUE(spin_until([&] { return shown_list(page.view()) == nullptr; }, 10)) << "the list stayed open";
  });
}

}  // namespace
