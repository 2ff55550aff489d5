// The start-up benchmark's reference: the smallest window of the same kind, a GTK window whose
// WebKitWebView loads about:blank. After the load it waits for two animation frames (the second
// runs once the first is painted), writes that moment of the monotonic clock to the file named
// by its argument and quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// The program's own window size when nothing is saved.
constexpr int width = 1512;
constexpr int height = 945;

constexpr const char* painted = "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); "
                                "return 'blank';";

void on_painted(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const gint64 at = g_get_monotonic_time();
  if (FILE* out = std::fopen(static_cast<const char*>(data), "w")) {
    if (v != nullptr) {
      std::fprintf(out, "%lld blank\n", static_cast<long long>(at));
    } else {
      std::fprintf(out, "failed %s\n", error != nullptr ? error->message : "?");
    }
    std::fclose(out);
  }
  if (v != nullptr) g_object_unref(v);
  if (error != nullptr) g_error_free(error);
  gtk_main_quit();
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, painted, -1, nullptr, nullptr, nullptr, nullptr, on_painted,
                                                 data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: startup_reference REPORT\n");
    return 2;
  }
  char* report = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), report);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
