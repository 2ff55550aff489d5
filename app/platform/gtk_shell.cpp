#include "app/platform/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <memory>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/platform/body.hpp"
#include "app/platform/bridge_script.hpp"
#include "app/platform/window_fit.hpp"
#include "base/json.hpp"
#include "core/hub/forward.hpp"

namespace quorvella_app::platform {

namespace fs = std::filesystem;
namespace json = quorvella_base::json;

namespace {

// G_CALLBACK for a lambda, whose commas the macro would split.
template <class F>
GCallback as_callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

constexpr int default_width = 1512;
constexpr int default_height = 945;
constexpr int min_width = 1100;
constexpr int min_height = 700;
constexpr std::string_view window_state_file = ".window-state.json";

// Runs a job on the main loop after what is queued already (never inline, even on the main
// thread, so a handler never re-enters its caller).
void post_main(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Window events waiting for the page or for the next drain, in the order they were sent. The
// emitters handed out share it, and may outlive the shell (the run-time's forwarders end after
// it): once closed, it queues nothing and wakes no shell.
struct Outbox final : quorvella_core::hub::Emitter, std::enable_shared_from_this<Outbox> {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::string>> queue;
  bool page_ready = false;
  bool drain_posted = false;
  bool closed = false;
  std::function<void()> drain;  // on the main thread; set by the shell

  quorvella_core::Result<void> emit(std::string_view event, const json::value& payload) override {
    std::lock_guard lock(mutex);
    if (closed) return quorvella_core::Error::invalid_state("the window is closed");
    queue.emplace_back(std::string(event), json::write(payload));
    schedule_drain_locked();
    return quorvella_core::success();
  }

  void schedule_drain_locked() {
    if (closed || drain_posted || !page_ready || queue.empty()) return;
    drain_posted = true;
    // The shell's drain as it is when the job runs, so a drain posted before the shell went does nothing.
    post_main([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> run;
      {
        std::lock_guard lock(self->mutex);
        run = self->drain;
      }
      if (run) run();
    });
  }

  // On the main thread, as the shell goes.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    drain = nullptr;
  }
};

struct WindowState {
  int width = default_width;
  int height = default_height;
  std::optional<std::pair<int, int>> position;
  bool maximized = false;
};

// A damaged or missing file gives the defaults; the window never fails to open over it.
WindowState read_window_state(const fs::path& file) {
  WindowState s;
  std::ifstream in(file, std::ios::binary);
  if (!in) return s;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed.value().is_object()) {
    spdlog::debug("shell: ignoring a damaged {}", file.string());
    return s;
  }
  const auto& o = parsed.value().get_object();
  auto integer = [&](std::string_view key) -> std::optional<int> {
    const auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    const std::int64_t n = v->get_int64();
    if (n < -100000 || n > 100000) return std::nullopt;
    return static_cast<int>(n);
  };
  auto w = integer("width");
  auto h = integer("height");
  if (!w || !h || *w < min_width || *h < min_height) return s;
  s.width = *w;
  s.height = *h;
  if (auto x = integer("x"), y = integer("y"); x && y) s.position = std::make_pair(*x, *y);
  if (const auto* m = o.if_contains("maximized"); m != nullptr && m->is_bool()) s.maximized = m->get_bool();
  return s;
}

void write_window_state(const fs::path& file, const WindowState& s) {
  json::object o;
  o["width"] = s.width;
  o["height"] = s.height;
  if (s.position) {
    o["x"] = s.position->first;
    o["y"] = s.position->second;
  }
  o["maximized"] = s.maximized;
  const std::string text = json::write(o);
  const fs::path temp = fs::path(file).concat(".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      spdlog::debug("shell: couldn't write {}", temp.string());
      return;
    }
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) spdlog::debug("shell: couldn't replace {}: {}", file.string(), ec.message());
}

// The work area of the monitor the remembered window was on (the primary one, or the first, when
// none was remembered or that place is gone); the defaults when there is no monitor at all.
Area work_area(const WindowState& s) {
  Area area{0, 0, default_width, default_height};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return area;
  GdkMonitor* monitor = nullptr;
  if (s.position) {
    monitor = gdk_display_get_monitor_at_point(display, s.position->first + s.width / 2,
                                               s.position->second + s.height / 2);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return area;
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  if (r.width > 0 && r.height > 0) area = Area{r.x, r.y, r.width, r.height};
  return area;
}

Headers headers_of(SoupMessageHeaders* h) {
  Headers out;
  if (h == nullptr) return out;
  soup_message_headers_foreach(
      h,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

void finish_request(WebKitURISchemeRequest* request, SchemeResponse r) {
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status),
                                        soup_status_get_phrase(static_cast<guint>(r.status)));
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

}  // namespace

std::string gtk_accelerator(std::string_view accelerator) {
  std::string mods;
  std::string key;
  while (!accelerator.empty()) {
    const std::size_t plus = accelerator.find('+', 1);
    const std::string_view part = accelerator.substr(0, plus);
    accelerator = plus == std::string_view::npos ? std::string_view{} : accelerator.substr(plus + 1);
    if (accelerator.empty()) {
      key = part;
    } else if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" ||
               part == "Cmd") {
      mods += "<Primary>";
    } else if (part == "Alt" || part == "Option") {
      mods += "<Alt>";
    } else if (part == "Shift") {
      mods += "<Shift>";
    } else {
      mods += "<" + std::string(part) + ">";
    }
  }
  if (key.empty()) return {};
  // GDK's key names are case-sensitive: "F11" and "Return" as written, "q" and "backslash" in
  // lower case. Keep the name where GDK knows it, else its lower case.
  if (key.size() == 1 || gdk_keyval_from_name(key.c_str()) == GDK_KEY_VoidSymbol) {
    for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
  }
  return mods + key;
}

struct GtkShell::Impl final : Window, Menu, Dialogs, Notifications {
  ShellConfig config;
  State managed;
  GtkApplication* app = nullptr;
  GtkWindow* gtk_window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  int status = 0;
  bool exited = false;
  std::vector<guint> signal_sources;
  std::function<bool()> close_hold;
  std::function<void(std::string_view)> menu_handler;
  std::function<void(std::string_view, const json::object&)> action_handler;
  GtkShell* owner = nullptr;

  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();

  // ---- the run ----

  void request_exit(std::optional<int> code) {
    if (exited) return;
    if (!code && config.run.keep_running && config.run.keep_running()) return;
    exited = true;
    status = code.value_or(0);
    save_window_state();
    if (config.run.exiting) {
      try {
        config.run.exiting();
      } catch (...) {
        spdlog::error("shell: the exit handler failed: {}", quorvella_core::Error::from_exception());
      }
    }
    outbox->close();
    if (gtk_window != nullptr) {
      GtkWidget* w = GTK_WIDGET(gtk_window);
      gtk_window = nullptr;
      view = nullptr;
      gtk_widget_destroy(w);
    }
    g_application_release(G_APPLICATION(app));
    g_application_quit(G_APPLICATION(app));
  }

  static void on_activate(GtkApplication*, gpointer data) { static_cast<Impl*>(data)->activate(); }

  void activate() {
    if (gtk_window != nullptr) return;
    make_window();
    if (config.setup) {
      try {
        config.setup(*owner);
      } catch (...) {
        spdlog::error("shell: the set-up failed: {}", quorvella_core::Error::from_exception());
      }
    }
  }

  // ---- the window ----

  void make_window() {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (std::string_view scheme : {page_scheme, media_scheme}) {
      const std::string s(scheme);
      webkit_web_context_register_uri_scheme(context, s.c_str(), &Impl::on_scheme_request, this, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }

    content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        std::string(bridge_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::quorvella", G_CALLBACK(&Impl::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvella", nullptr);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, nullptr));
    GdkRGBA background{0x17 / 255.0, 0x17 / 255.0, 0x17 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);

    gtk_window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(gtk_window, config.title.c_str());
    const WindowState saved = read_window_state(config.data_folder / window_state_file);
    const Area work = work_area(saved);
    const Area placed = fit_window(saved.width, saved.height, saved.position, work);
    // A screen smaller than the least size still gets the whole window on it.
    GdkGeometry geometry{};
    geometry.min_width = std::min(min_width, placed.width);
    geometry.min_height = std::min(min_height, placed.height);
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(gtk_window, placed.width, placed.height);
    gtk_window_move(gtk_window, placed.x, placed.y);
    if (saved.maximized) gtk_window_maximize(gtk_window);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #171717; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(gtk_window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(gtk_window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(gtk_window, "key-press-event", G_CALLBACK(&Impl::on_key), this);
    gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
    gtk_widget_show_all(GTK_WIDGET(gtk_window));
    const std::string uri = fmt::format("{}://localhost/index.html", page_scheme);
    webkit_web_view_load_uri(view, uri.c_str());
  }

  void save_window_state() {
    if (gtk_window == nullptr || config.data_folder.empty()) return;
    WindowState s;
    gtk_window_get_size(gtk_window, &s.width, &s.height);
    int x = 0;
    int y = 0;
    gtk_window_get_position(gtk_window, &x, &y);
    s.position = std::make_pair(x, y);
    s.maximized = gtk_window_is_maximized(gtk_window) != FALSE;
    write_window_state(config.data_folder / window_state_file, s);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->close_hold && self->close_hold()) return TRUE;
    // The window goes: that is the program's last window, so the run is asked to end.
    self->request_exit(std::nullopt);
    return TRUE;
  }

  // The page sees every key first; only keys it leaves alone reach the menu's accelerators.
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    GtkWindow* w = GTK_WINDOW(widget);
    if (gtk_window_propagate_key_event(w, event)) return TRUE;
    return gtk_window_activate_key(w, event);
  }

  // The view shows the page scheme only; any other address is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string prefix = fmt::format("{}://", page_scheme);
    const bool ours = uri != nullptr && std::string_view(uri).starts_with(prefix);
    if (!ours || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      spdlog::warn("shell: refused to show {}", uri != nullptr ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->outbox->mutex);
    if (event == WEBKIT_LOAD_STARTED) self->outbox->page_ready = false;
    if (event == WEBKIT_LOAD_FINISHED) {
      self->outbox->page_ready = true;
      self->outbox->schedule_drain_locked();
    }
  }

  // File drops with their paths, as the window event "file-drop": the page's own drop event
  // carries no paths. The web view goes on handling the drag itself.
  bool dropping = false;

  void file_drop(std::string_view kind, int x, int y, const std::vector<std::string>& paths) {
    json::object o;
    o["kind"] = kind;
    o["x"] = x;
    o["y"] = y;
    json::array a;
    for (const auto& p : paths) a.emplace_back(p);
    o["paths"] = std::move(a);
    (void)outbox->emit("file-drop", o);
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    static_cast<Impl*>(data)->dropping = true;
    return FALSE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return;
    std::vector<std::string> paths;
    for (gchar** u = uris; *u != nullptr; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr); path != nullptr) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    self->file_drop(std::exchange(self->dropping, false) ? "drop" : "over", x, y, paths);
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->dropping) self->file_drop("leave", 0, 0, {});
  }

  void show() override {
    if (gtk_window != nullptr) gtk_widget_show(GTK_WIDGET(gtk_window));
  }
  void hide() override {
    if (gtk_window != nullptr) gtk_widget_hide(GTK_WIDGET(gtk_window));
  }
  void present() override {
    if (gtk_window != nullptr) gtk_window_present(gtk_window);
  }
  void deiconify() override {
    if (gtk_window != nullptr) gtk_window_deiconify(gtk_window);
  }
  void on_close_request(std::function<bool()> hold) override { close_hold = std::move(hold); }
  void with_webview(std::function<void(_WebKitWebView*)> job) override {
    post_main([this, job = std::move(job)] { job(view); });
  }

  // ---- schemes ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    SchemeRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method != nullptr ? method : "GET";
    const char* path = webkit_uri_scheme_request_get_path(request);
    r.path = path != nullptr ? path : "/";
    if (const std::size_t q = r.path.find('?'); q != std::string::npos) r.path.resize(q);
    r.headers = headers_of(webkit_uri_scheme_request_get_http_headers(request));
    g_object_ref(request);
    read_body(webkit_uri_scheme_request_get_http_body(request),
              [self, request, r = std::move(r)](std::optional<Bytes> body) mutable {
                if (!body) {
                  // Nothing of a body cut short is handed on: the page hears the failure.
                  SchemeResponse failed{.status = 400, .content_type = "text/plain; charset=utf-8", .headers = {},
                                        .body = "Something went wrong. Try again."};
                  failed.headers.emplace_back("Access-Control-Allow-Origin",
                                              std::string(header(r.headers, "origin").value_or("*")));
                  finish_request(request, std::move(failed));
                  return;
                }
                r.body = std::move(*body);
                self->answer_scheme(request, std::move(r));
              });
  }

  // `request` is held (one reference) until it is answered.
  void answer_scheme(WebKitURISchemeRequest* request, SchemeRequest r) {
    Impl* self = this;
    const std::string_view scheme = webkit_uri_scheme_request_get_scheme(request);
    // The failure a dropped responder sends must reach the page's fetch, cross-origin too.
    SchemeResponse dropped{.status = 500, .content_type = {}, .headers = {}, .body = {}};
    dropped.headers.emplace_back("Access-Control-Allow-Origin", std::string(header(r.headers, "origin").value_or("*")));
    Responder responder(
        [request](SchemeResponse response) {
          post_main([request, response = std::move(response)]() mutable { finish_request(request, std::move(response)); });
        },
        std::move(dropped));
    SchemeHandler handler;
    if (scheme == page_scheme) {
      handler = page_handler(self->config.assets, self->config.dispatcher);
    } else {
      handler = self->config.media;
    }
    if (!handler) {
      responder.respond(SchemeResponse{.status = 503, .content_type = {}, .headers = {}, .body = {}});
      return;
    }
    try {
      handler(std::move(r), std::move(responder));
    } catch (...) {
      spdlog::error("scheme: a handler failed: {}", quorvella_core::Error::from_exception());
    }
  }

  // ---- the command bridge ----

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    Answer answer([reply, js](bool ok, std::string text) {
      post_main([reply, js, ok, text = std::move(text)] {
        if (ok) {
          JSCValue* v = jsc_value_new_string(js, text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    if (!jsc_value_is_string(value)) {
      answer.error("malformed command: the message must be a JSON text");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text(raw);
    g_free(raw);
    self->dispatch(text, std::move(answer));
    return TRUE;
  }

  void dispatch(std::string_view text, Answer answer) {
    auto parsed = json::parse_strict(text);
    if (!parsed) {
      answer.error("malformed command: " + parsed.error().message);
      return;
    }
    if (!parsed.value().is_object()) {
      answer.error("malformed command: the message must be an object");
      return;
    }
    const json::object& message = parsed.value().get_object();
    // The commands' payload may be any value (only an object has keys); the shell's own want one.
    static const json::value no_args;
    const json::value* args = message.if_contains("args");
    if (args == nullptr) args = &no_args;
    if (const json::value* own = message.if_contains("shell"); own != nullptr && own->is_string()) {
      if (!args->is_object()) {
        answer.error("malformed command: \"args\" must be an object");
        return;
      }
      shell_command(own->get_string(), args->get_object(), std::move(answer));
      return;
    }
    const json::value* command = message.if_contains("command");
    if (command == nullptr || !command->is_string() || command->get_string().empty()) {
      answer.error("malformed command: \"command\" must be a name");
      return;
    }
    if (!config.dispatcher) {
      answer.error("The program isn't ready yet.");
      return;
    }
    try {
      config.dispatcher->invoke(command->get_string(), *args, std::move(answer));
    } catch (...) {
      spdlog::error("bridge: the dispatcher failed: {}", quorvella_core::Error::from_exception());
    }
  }

  // The shell's own commands from the page: dialogs and the window's drag regions.
  void shell_command(std::string_view name, const json::object& args, Answer answer) {
    auto text = [&](std::string_view key) {
      const json::value* v = args.if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    auto flag = [&](std::string_view key) {
      const json::value* v = args.if_contains(key);
      return v != nullptr && v->is_bool() && v->get_bool();
    };
    auto shared = std::make_shared<Answer>(std::move(answer));
    if (name == "drag") {
      begin_drag();
      shared->value(nullptr);
    } else if (name == "message") {
      MessageDialog d;
      const std::string kind = text("kind");
      d.kind = kind == "error" ? MessageKind::error : kind == "warning" ? MessageKind::warning : MessageKind::info;
      d.title = text("title");
      d.text = text("message");
      if (const json::value* b = args.if_contains("buttons"); b != nullptr && b->is_array()) {
        for (const auto& item : b->get_array()) {
          if (item.is_string()) d.buttons.emplace_back(item.get_string());
        }
      }
      message(std::move(d), [shared](std::optional<std::size_t> chosen) {
        if (chosen) {
          shared->value(static_cast<std::uint64_t>(*chosen));
        } else {
          shared->value(nullptr);
        }
      });
    } else if (name == "open" || name == "save") {
      FileDialog d;
      d.mode = name == "save" ? FileDialog::Mode::save : flag("directory") ? FileDialog::Mode::folder : FileDialog::Mode::open;
      d.title = text("title");
      d.multiple = flag("multiple");
      d.create_folders = flag("canCreateDirectories");
      d.default_name = text("defaultPath");
      if (const json::value* f = args.if_contains("filters"); f != nullptr && f->is_array()) {
        for (const auto& item : f->get_array()) {
          if (!item.is_object()) continue;
          FileFilter filter;
          if (const auto* n = item.get_object().if_contains("name"); n != nullptr && n->is_string()) filter.name = n->get_string();
          if (const auto* e = item.get_object().if_contains("extensions"); e != nullptr && e->is_array()) {
            for (const auto& ext : e->get_array()) {
              if (ext.is_string()) filter.extensions.emplace_back(ext.get_string());
            }
          }
          d.filters.push_back(std::move(filter));
        }
      }
      const bool many = d.multiple;
      choose(std::move(d), [shared, many](std::vector<std::string> paths) {
        if (paths.empty()) {
          shared->value(nullptr);
        } else if (!many) {
          shared->value(json::value(paths.front()));
        } else {
          json::array a;
          for (auto& p : paths) a.emplace_back(p);
          shared->value(a);
        }
      });
    } else {
      shared->error("malformed command: unknown shell command " + std::string(name));
    }
  }

  void begin_drag() {
    if (gtk_window == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(gtk_window)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
  }

  // ---- window events ----

  // One call hands every waiting event over, as one argument the page parses; nothing of a
  // payload is ever pasted into script.
  void drain() {
    std::string batch = "[";
    {
      std::lock_guard lock(outbox->mutex);
      outbox->drain_posted = false;
      if (!outbox->page_ready || view == nullptr) return;
      bool first = true;
      for (auto& [name, payload] : outbox->queue) {
        if (!first) batch += ',';
        first = false;
        batch += '[';
        json::write_string(batch, name);
        batch += ',';
        batch += payload;
        batch += ']';
      }
      outbox->queue.clear();
    }
    batch += ']';
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "batch", "s", batch.c_str());
    webkit_web_view_call_async_javascript_function(view, "window.__quorvellaDeliver(JSON.parse(batch));", -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr, nullptr,
                                                   &Impl::on_delivered, nullptr);
  }

  static void on_delivered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (v != nullptr) g_object_unref(v);
    if (error != nullptr) {
      spdlog::warn("shell: window events weren't delivered: {}", error->message);
      g_error_free(error);
    }
  }

  // ---- menus ----

  GMenu* menubar = nullptr;
  std::map<std::string, GSimpleAction*, std::less<>> checks;

  void set(std::vector<Submenu> menus, std::function<void(std::string_view)> handler) override {
    menu_handler = std::move(handler);
    checks.clear();
    menubar = g_menu_new();
    for (const Submenu& sub : menus) {
      GMenu* submenu = g_menu_new();
      GMenu* section = g_menu_new();
      for (const MenuItem& item : sub.items) {
        if (item.kind == MenuItem::Kind::separator) {
          g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
          g_object_unref(section);
          section = g_menu_new();
          continue;
        }
        const std::string action = add_action(item);
        if (action.empty()) continue;
        const std::string label = item.label.empty() ? standard_label(item.id) : item.label;
        g_menu_append(section, label.c_str(), ("app." + action).c_str());
        std::string accel = gtk_accelerator(item.accelerator.empty() ? standard_accel(item) : item.accelerator);
        if (!accel.empty()) {
          const char* accels[] = {accel.c_str(), nullptr};
          gtk_application_set_accels_for_action(app, ("app." + action).c_str(), accels);
        }
      }
      g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      g_menu_append_submenu(menubar, sub.title.c_str(), G_MENU_MODEL(submenu));
      g_object_unref(submenu);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(menubar));
    g_object_unref(menubar);
  }

  static std::string standard_label(std::string_view id) {
    static const std::map<std::string_view, std::string_view> labels = {
        {"about", "About Quorvella"}, {"undo", "Undo"}, {"redo", "Redo"}, {"cut", "Cut"}, {"copy", "Copy"},
        {"paste", "Paste"}, {"select_all", "Select All"}, {"fullscreen", "Full Screen"},
        {"minimize", "Minimize"}, {"maximize", "Maximize"}};
    auto it = labels.find(id);
    return it != labels.end() ? std::string(it->second) : std::string(id);
  }

  static std::string standard_accel(const MenuItem& item) {
    if (item.kind != MenuItem::Kind::standard) return {};
    static const std::map<std::string_view, std::string_view> accels = {{"fullscreen", "F11"}};
    auto it = accels.find(item.id);
    return it != accels.end() ? std::string(it->second) : std::string();
  }

  // The editing items act on the page (which also has their keys); the window items on the window.
  void standard(std::string_view id) {
    static const std::map<std::string_view, const char*> editing = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT}, {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto it = editing.find(id); it != editing.end()) {
      if (view != nullptr) webkit_web_view_execute_editing_command(view, it->second);
    } else if (gtk_window == nullptr) {
      return;
    } else if (id == "minimize") {
      gtk_window_iconify(gtk_window);
    } else if (id == "maximize") {
      if (gtk_window_is_maximized(gtk_window)) {
        gtk_window_unmaximize(gtk_window);
      } else {
        gtk_window_maximize(gtk_window);
      }
    } else if (id == "fullscreen") {
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(gtk_window));
      if (w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        gtk_window_unfullscreen(gtk_window);
      } else {
        gtk_window_fullscreen(gtk_window);
      }
    } else if (id == "about") {
      gtk_show_about_dialog(gtk_window, "program-name", config.title.c_str(), nullptr);
    }
  }

  std::string add_action(const MenuItem& item) {
    const std::string name = (item.kind == MenuItem::Kind::standard ? "std-" : "own-") + item.id;
    GSimpleAction* action = nullptr;
    if (item.checked) {
      action = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(*item.checked));
      checks[item.id] = action;
    } else {
      action = g_simple_action_new(name.c_str(), nullptr);
    }
    struct Target {
      Impl* self;
      MenuItem item;
    };
    g_signal_connect_data(
        action, "activate",
        as_callback(+[](GSimpleAction* a, GVariant*, gpointer data) {
          auto* t = static_cast<Target*>(data);
          if (t->item.kind == MenuItem::Kind::standard) {
            t->self->standard(t->item.id);
            return;
          }
          if (t->item.checked) {
            GVariant* state = g_action_get_state(G_ACTION(a));
            g_simple_action_set_state(a, g_variant_new_boolean(!g_variant_get_boolean(state)));
            g_variant_unref(state);
          }
          if (t->self->menu_handler) t->self->menu_handler(t->item.id);
        }),
        new Target{this, item}, [](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
        static_cast<GConnectFlags>(0));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    return name;
  }

  std::optional<bool> checked(std::string_view id) const override {
    auto it = checks.find(id);
    if (it == checks.end()) return std::nullopt;
    GVariant* state = g_action_get_state(G_ACTION(it->second));
    if (state == nullptr) return std::nullopt;
    const bool on = g_variant_is_of_type(state, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(state);
    g_variant_unref(state);
    return on;
  }

  void set_checked(std::string_view id, bool on) override {
    auto it = checks.find(id);
    if (it != checks.end()) g_simple_action_set_state(it->second, g_variant_new_boolean(on));
  }

  // ---- dialogs ----

  void message(MessageDialog d, std::function<void(std::optional<std::size_t>)> answer) override {
    const GtkMessageType type = d.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                : d.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(gtk_window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               d.title.c_str());
    if (!d.text.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.text.c_str());
    if (d.buttons.empty()) d.buttons.emplace_back("OK");
    for (std::size_t i = 0; i < d.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons[i].c_str(), static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    using Answer = std::function<void(std::optional<std::size_t>)>;
    const std::size_t count = d.buttons.size();
    auto* heap = new std::pair<Answer, std::size_t>(std::move(answer), count);
    g_signal_connect_data(
        dialog, "response", as_callback(+[](GtkDialog* dlg, gint response, gpointer data) {
          auto* a = static_cast<std::pair<Answer, std::size_t>*>(data);
          std::optional<std::size_t> chosen;
          if (response >= 0 && static_cast<std::size_t>(response) < a->second) chosen = static_cast<std::size_t>(response);
          Answer once = std::move(a->first);
          a->first = nullptr;
          gtk_widget_destroy(GTK_WIDGET(dlg));
          if (once) once(chosen);
        }),
        heap, [](gpointer data, GClosure*) { delete static_cast<std::pair<Answer, std::size_t>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
  }

  void choose(FileDialog d, std::function<void(std::vector<std::string>)> answer) override {
    const GtkFileChooserAction action = d.mode == FileDialog::Mode::save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : d.mode == FileDialog::Mode::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(), gtk_window, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, d.multiple && d.mode == FileDialog::Mode::open);
    gtk_file_chooser_set_create_folders(fc, d.create_folders || d.mode == FileDialog::Mode::save);
    if (d.mode == FileDialog::Mode::save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!d.default_name.empty()) gtk_file_chooser_set_current_name(fc, fs::path(d.default_name).filename().c_str());
    }
    for (const FileFilter& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    using Answer = std::function<void(std::vector<std::string>)>;
    g_signal_connect_data(
        chooser, "response", as_callback(+[](GtkNativeDialog* native, gint response, gpointer data) {
          std::vector<std::string> paths;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
            for (GSList* f = files; f != nullptr; f = f->next) {
              paths.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          (*static_cast<Answer*>(data))(std::move(paths));
          g_object_unref(native);
        }),
        new Answer(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // ---- notifications ----

  void post(Notification n) override {
    GNotification* notification = g_notification_new(n.title.c_str());
    if (!n.body.empty()) g_notification_set_body(notification, n.body.c_str());
    g_notification_set_default_action_and_target(notification, "app.tap", "s", n.extra_json.c_str());
    g_application_send_notification(G_APPLICATION(app), nullptr, notification);
    g_object_unref(notification);
  }

  void on_action(std::function<void(std::string_view, const json::object&)> handler) override {
    action_handler = std::move(handler);
  }

  static void on_tap(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    json::object extra;
    if (parameter != nullptr && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) {
      auto parsed = json::parse_strict(g_variant_get_string(parameter, nullptr));
      if (parsed && parsed.value().is_object()) extra = parsed.value().get_object();
    }
    if (self->action_handler) self->action_handler("tap", extra);
  }
};

GtkShell::GtkShell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->owner = this;
  impl_->outbox->drain = [self = impl_.get()] { self->drain(); };
  gtk_init(nullptr, nullptr);
  impl_->app = gtk_application_new(impl_->config.app_id.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  GSimpleAction* tap = g_simple_action_new("tap", G_VARIANT_TYPE_STRING);
  g_signal_connect(tap, "activate", G_CALLBACK(&Impl::on_tap), impl_.get());
  g_action_map_add_action(G_ACTION_MAP(impl_->app), G_ACTION(tap));
  g_object_unref(tap);
}

GtkShell::~GtkShell() {
  impl_->outbox->close();
  for (guint id : impl_->signal_sources) g_source_remove(id);
  if (impl_->gtk_window != nullptr) gtk_widget_destroy(GTK_WIDGET(impl_->gtk_window));
  if (impl_->content != nullptr) g_object_unref(impl_->content);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  g_object_unref(impl_->app);
}

int GtkShell::run() {
  Impl* self = impl_.get();
  for (int sig : {SIGINT, SIGTERM}) {
    self->signal_sources.push_back(g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->request_exit(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        self));
  }
  // Held so that the run ends only through an exit, never by itself when the window goes.
  g_signal_connect(self->app, "startup", as_callback(+[](GApplication* a, gpointer) { g_application_hold(a); }),
                   nullptr);
  g_application_run(G_APPLICATION(self->app), 0, nullptr);
  for (guint id : self->signal_sources) g_source_remove(id);
  self->signal_sources.clear();
  return self->status;
}

void GtkShell::exit(int code) {
  Impl* self = impl_.get();
  post_main([self, code] { self->request_exit(code); });
}

void GtkShell::post(std::function<void()> job) { post_main(std::move(job)); }

State& GtkShell::state() { return impl_->managed; }
Window& GtkShell::window() { return *impl_; }
Menu& GtkShell::menu() { return *impl_; }
Dialogs& GtkShell::dialogs() { return *impl_; }
Notifications& GtkShell::notifications() { return *impl_; }

std::shared_ptr<quorvella_core::hub::Emitter> GtkShell::events() {
  return impl_->outbox;
}

}  // namespace quorvella_app::platform
