#pragma once
// The program's web view, found through its toplevel windows: for probes that run inside
// `quorvella_app::main`, where nothing hands the view over.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quorvella_test {

inline WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) found = find_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// None while no window holds a view yet.
inline WebKitWebView* program_view() {
  WebKitWebView* view = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && view == nullptr; l = l->next) view = find_view(GTK_WIDGET(l->data));
  g_list_free(all);
  return view;
}

}  // namespace quorvella_test
