// A <select>'s list as WebKitGTK draws it: a popup window of its own that it places against the
// select with gdk_window_move_to_rect while that window still has the size it was realized with
// (a few dozen pixels), sizing it to its rows only afterwards. GDK then judges whether the list
// fits below the select by that small size, never flips or slides it, and a list opened low on the
// screen runs past the monitor's bottom edge, its last rows out of reach. The window is given its
// real size the moment its rows' height is set, the last step before it is placed, so the
// placement flips it above the select or slides it onto the monitor as a combo box's list does.
#include "app/platform/gtk_impl.hpp"

namespace quorvella_app::platform {

namespace {

void size_to_rows(GObject* rows, GParamSpec*, gpointer) {
  GtkWidget* list = gtk_widget_get_toplevel(GTK_WIDGET(rows));
  GdkWindow* window = gtk_widget_get_window(list);
  if (window == nullptr) return;
  GtkRequisition natural{};
  gtk_widget_get_preferred_size(list, nullptr, &natural);
  if (natural.width > 0 && natural.height > 0) gdk_window_resize(window, natural.width, natural.height);
}

// Every widget's realization passes here: only a popup window attached to a web view, holding the
// scrolled rows, is a select's list.
gboolean on_realize(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(object) || gtk_window_get_window_type(GTK_WINDOW(object)) != GTK_WINDOW_POPUP) return TRUE;
  GtkWidget* attached = gtk_window_get_attached_to(GTK_WINDOW(object));
  if (attached == nullptr || !WEBKIT_IS_WEB_VIEW(attached)) return TRUE;
  GtkWidget* rows = gtk_bin_get_child(GTK_BIN(object));
  if (rows == nullptr || !GTK_IS_SCROLLED_WINDOW(rows)) return TRUE;
  g_signal_connect(rows, "notify::min-content-height", G_CALLBACK(&size_to_rows), nullptr);
  return TRUE;
}

}  // namespace

void keep_option_lists_on_screen() {
  static const gulong hook =
      g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, &on_realize, nullptr, nullptr);
  (void)hook;
}

}  // namespace quorvella_app::platform
