// Files dropped on the window, with their paths, as the window event "file-drop".
#include "app/platform/gtk_impl.hpp"

namespace quorvella_app::platform {

void GtkShell::Impl::file_drop(std::string_view kind, int x, int y, const std::vector<std::string>& paths) {
  json::object o;
  o["kind"] = kind;
  o["x"] = x;
  o["y"] = y;
  json::array a;
  for (const auto& p : paths) a.emplace_back(p);
  o["paths"] = std::move(a);
  (void)outbox->emit("file-drop", o);
}

// Marks the drag as dropped, so that on_drag_data can tell a drop's data from that of a drag still
// hovering. FALSE lets the web view's own handling go on.
gboolean GtkShell::Impl::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  static_cast<Impl*>(data)->dropping = true;
  return FALSE;
}

void GtkShell::Impl::on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint,
                                  guint, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u != nullptr; ++u) {
    // A URI that names no local file gives null and is left out: two files and a web link give two
    // paths.
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr); path != nullptr) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  self->file_drop(std::exchange(self->dropping, false) ? "drop" : "over", x, y, paths);
}

void GtkShell::Impl::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // A leave between a drop and its data is not sent, so the page does not hear "leave" just ahead
  // of "drop".
  if (!self->dropping) self->file_drop("leave", 0, 0, {});
}

}  // namespace quorvella_app::platform
