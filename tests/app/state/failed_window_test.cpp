// The failed start's dialog in a real window: its toplevel, its buttons and the status it ends with.

#include <gtk/gtk.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/platform/folders.hpp"
#include "app/startup/failed.hpp"
#include "tests/fakes/shell/page.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = quorvella_app::platform;

// Searches every GTK toplevel for a visible message dialog and returns null while there is none,
// so it can be polled.
GtkMessageDialog* shown_dialog() {
  GtkMessageDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_MESSAGE_DIALOG(l->data);
  }
  // Frees the list alone; the windows in it still belong to GTK.
  g_list_free(all);
  return found;
}

TEST(FailedWindow, TheDialogReplacesTheWindowAndShowLogsEndsWithOne) {
  quorvella_test::PageRun page;
  std::vector<fs::path> opened;
  const int status = page.run(
      [&](platform::GtkShell& shell) {
        quorvella_app::startup_failed(shell, shell.window(), shell.dialogs(), "/no/such/data",
                                      "couldn't create /no/such/data (Permission denied)",
                                      [&](const fs::path& p) { opened.push_back(p); });
        GtkMessageDialog* dialog = nullptr;
        // The dialog may appear only after the main loop has turned, so the condition both looks
        // for it and keeps the pointer.
        ASSERT_TRUE(quorvella_test::spin_until([&] { return (dialog = shown_dialog()) != nullptr; }));
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(quorvella_test::toplevel(shell))));
        gchar* title = nullptr;
        gchar* text = nullptr;
        // GTK hands back copies of both strings, which is why they are freed below. The dialog's
        // title is shown as the primary text and the message as the secondary.
        g_object_get(dialog, "text", &title, "secondary-text", &text, nullptr);
        EXPECT_STREQ(title, "Quorvella can't start");
        EXPECT_STREQ(text,
                     "Quorvella couldn't open your data.\n\nWhat went wrong: couldn't create /no/such/data "
                     "(Permission denied)");
        g_free(title);
        g_free(text);
        // Response ids are the button positions, 0 to 2; an id without a button gives null.
        for (int button = 0; button < 3; ++button) {
          EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), button), nullptr) << button;
        }
        // Answers as a click on "Show logs" would, which also ends the run with status 1.
        gtk_dialog_response(GTK_DIALOG(dialog), 1);
      },
      false);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(opened, std::vector<fs::path>{platform::logs_folder()});
}

}  // namespace
