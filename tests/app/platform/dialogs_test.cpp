// Message dialogs asked from the page and answered through their toplevel, and the menu's items.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "app/platform/gtk_shell.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

namespace platform = quorvella_app::platform;
using quorvella_test::eval;
using quorvella_test::PageRun;
using quorvella_test::spin_until;

// Gives null when no message dialog is showing, and the last one in GTK's list if there are
// several.
GtkMessageDialog* find_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    // A dialog that is hidden but not yet destroyed is still a toplevel, so it has to be passed
    // over.
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_MESSAGE_DIALOG(l->data);
    }
  }
  // Only the list is the caller's to free; the windows in it aren't.
  g_list_free(all);
  return found;
}

TEST(Dialogs, AThreeButtonDialogFromThePageIsAnsweredThroughItsToplevel) {
  PageRun page;
  page.run([](platform::GtkShell& shell) {
    // The script keeps the promise and returns without awaiting it. Awaiting it here would hang,
    // because the answer is given further down by this same test.
    ASSERT_EQ(eval(shell, R"js(
      window.answer = window.quorvellaShell.dialogs.message({
        kind: "warning", title: "Quorvella can't start", message: "couldn't create /x (denied)",
        buttons: ["Quit", "Show Logs", "Try Again"] });
      return true;)js"),
              "true");
    GtkMessageDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_dialog()) != nullptr; }));
    // g_object_get hands over a copy of the string, which is freed below. The page's title is the
    // dialog's primary text.
    gchar* title = nullptr;
    g_object_get(dialog, "text", &title, nullptr);
    EXPECT_STREQ(title, "Quorvella can't start");
    g_free(title);
    // A button's response is its place in the page's list, counted from 0, so "Try Again" is 2,
    // and the page gets that same number.
    EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 2), nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), 2);
    EXPECT_EQ(eval(shell, "return await window.answer;"), "2");
    EXPECT_EQ(find_dialog(), nullptr);
  });
}

TEST(Menu, ItemsReachTheHandlerAndCheckMarksCanBeReadAndSet) {
  PageRun page;
  std::vector<std::string> chosen;
  page.run([&](platform::GtkShell& shell) {
    using Kind = platform::MenuItem::Kind;
    // The last field is the check mark: nullopt for an item that has none, otherwise its first
    // state.
    shell.menu().set(
        {{"Quorvella",
          {{Kind::standard, "about", "", "", std::nullopt},
           {Kind::own, "check_updates", "Check for Updates…", "", std::nullopt},
           {Kind::separator, "", "", "", std::nullopt},
           {Kind::own, "quit", "Quit Quorvella", "CmdOrCtrl+Q", std::nullopt}}},
         {"View", {{Kind::own, "show_cursors", "Show cursors", "Alt+CmdOrCtrl+Backslash", true}}}},
        [&](std::string_view id) { chosen.emplace_back(id); });
    GApplication* app = g_application_get_default();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(shell.menu().checked("show_cursors"), true);
    // An item without a mark and an id that isn't in the menu both give nullopt, which keeps them
    // apart from an unticked item's false.
    EXPECT_EQ(shell.menu().checked("quit"), std::nullopt);
    EXPECT_EQ(shell.menu().checked("nothing"), std::nullopt);
    // The action is the item's id after "own-". Activating it flips the mark and also calls the
    // handler.
    g_action_group_activate_action(G_ACTION_GROUP(app), "own-show_cursors", nullptr);
    EXPECT_EQ(shell.menu().checked("show_cursors"), false);
    // Setting the mark from code must not call the handler: the list at the end holds
    // "show_cursors" once, from the activation.
    shell.menu().set_checked("show_cursors", true);
    EXPECT_EQ(shell.menu().checked("show_cursors"), true);
    g_action_group_activate_action(G_ACTION_GROUP(app), "own-quit", nullptr);
    // Looking up accelerators takes the full name with "app.", while activating on the application
    // itself takes it without.
    gchar** accels = gtk_application_get_accels_for_action(GTK_APPLICATION(app), "app.own-quit");
    ASSERT_NE(accels, nullptr);
    EXPECT_STREQ(accels[0], "<Primary>q");
    g_strfreev(accels);
  });
  EXPECT_EQ(chosen, (std::vector<std::string>{"show_cursors", "quit"}));
}

TEST(Menu, AcceleratorsAreWrittenTheGtkWay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CmdOrCtrl+Q", "<Primary>q"},
      {"Alt+CmdOrCtrl+Backslash", "<Alt><Primary>backslash"},
      {"Shift+CmdOrCtrl+Z", "<Shift><Primary>z"},
      {"F11", "F11"},
      {"Shift+Return", "<Shift>Return"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(platform::gtk_accelerator(in), out) << in;
    // An empty accelerator means no shortcut, and GTK would find no key in it.
    if (out.empty()) continue;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(out.c_str(), &key, &mods);
    // gtk_accelerator_parse reports a text it can't read by setting the key to 0.
    EXPECT_NE(key, 0u) << out << " is not an accelerator GTK can install";
  }
}

}  // namespace
