/*
 * Runs a desktop window around one web view, with its menu, dialogs and notifications, on a GTK
 * application's main loop. Activation builds the window and loads the page, and the set-up follows
 * the first frame or the page's first request. Signals, the close button and exit() all end in
 * request_exit, which takes effect once and tears the window down. Work from elsewhere comes in
 * through post_main, because the window, view and menu state has no lock and belongs to the main
 * thread. Only the outbox is shared with other threads, under its own mutex.
 */
#include "app/platform/gtk_shell.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/platform/bridge_script.hpp"
#include "app/platform/gtk_impl.hpp"
#include "base/ascii.hpp"

namespace quorvella_app::platform {

namespace fs = std::filesystem;

namespace {

// G_CALLBACK for a lambda, whose commas the macro would split.
template <class F>
GCallback as_callback(F* f) {
  // GLib calls the handler with the signal's real arguments, so the lambda's parameters must match
  // that signal; the cast hides a mismatch from the compiler.
  return reinterpret_cast<GCallback>(f);
}

}  // namespace

void post_main(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  // Default priority puts jobs ahead of GTK's redraws, and jobs posted in turn run in turn. The
  // job is freed by the destroy notify, so it also goes if its source is removed before it ran. A
  // job must not throw, as the exception would cross GLib's C frames.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Every part but the last is a modifier and the last is the key, so "CmdOrCtrl+Shift+Q" becomes
// "<Primary><Shift>q". Empty input gives an empty string, which set() takes as no accelerator.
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
      // Other names pass through as GTK modifiers: "Super+K" gives "<Super>k".
      mods += "<" + std::string(part) + ">";
    }
  }
  if (key.empty()) return {};
  // GDK's key names are case-sensitive: "F11" and "Return" as written, "q" and "backslash" in
  // lower case. Keep the name where GDK knows it, else its lower case.
  if (key.size() == 1 || gdk_keyval_from_name(key.c_str()) == GDK_KEY_VoidSymbol) {
    key = quorvella_base::ascii::lower(key);
  }
  return mods + key;
}

void GtkShell::Impl::request_exit(std::optional<int> code) {
  if (exited) return;
  // Without a code this is a request, which keep_running may refuse; with a code it cannot be
  // refused.
  if (!code && config.run.keep_running && config.run.keep_running()) return;
  // Set before the exit handler runs, so that an exit asked for from inside it returns at once.
  exited = true;
  status = code.value_or(0);
  // Comes while the window still exists; it is destroyed further down.
  save_window_state();
  if (config.run.exiting) {
    try {
      config.run.exiting();
    } catch (...) {
      spdlog::error("shell: the exit handler failed: {}", quorvella_core::Error::from_exception());
    }
  }
  // Closed ahead of the view, so that an event sent from another thread no longer posts a drain
  // for a page that is going.
  outbox->close();
  if (gtk_window != nullptr) {
    GtkWidget* w = GTK_WIDGET(gtk_window);
    // The members are cleared before the destroy, so handlers it sets off, and jobs that run
    // later, find null and not a dying widget.
    gtk_window = nullptr;
    view = nullptr;
    gtk_widget_destroy(w);
  }
  // Gives back the hold that run() takes at "startup".
  g_application_release(G_APPLICATION(app));
  g_application_quit(G_APPLICATION(app));
}

// The set-up may hold this thread for a while as the engines start. The web view's first draw
// waits up to half a second for the web process, which, while it starts, waits on this thread:
// a draw held back behind the set-up until then stalls the page for the whole half second. So
// the window draws its first frame, which the view paints at once while its process is still
// coming up, and the set-up follows.
void GtkShell::Impl::activate() {
  // An application can be activated again; the window it has is kept.
  if (gtk_window != nullptr) return;
  make_window();
  if (!config.setup) return;
  setup_pending = true;
  // Connected after the default handler, so the callback comes once the window's content has been
  // drawn.
  first_draw = g_signal_connect_after(gtk_window, "draw", G_CALLBACK(&Impl::on_first_draw), this);
  setup_fallback = g_timeout_add_seconds(1, &Impl::setup_at_last, this);
}

gboolean GtkShell::Impl::on_first_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // After the frame, not inside it.
  if (self->setup_source == 0) self->setup_source = g_idle_add(&Impl::setup_after_frame, self);
  return FALSE;
}

// Each source ends with its call, so run_setup no longer removes it.
gboolean GtkShell::Impl::setup_after_frame(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->setup_source = 0;
  self->run_setup();
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::Impl::setup_at_last(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->setup_fallback = 0;
  self->run_setup();
  return G_SOURCE_REMOVE;
}

// Reached from the first frame, the one-second timer and every scheme request. The first to arrive
// runs the set-up and cancels the rest; if the page asks at 200 ms, the timer never fires.
void GtkShell::Impl::run_setup() {
  if (!setup_pending) return;
  // Cleared before the set-up is called, so that a call coming back here from inside it does
  // nothing.
  setup_pending = false;
  // After an exit the window has taken its handlers with it, so there is nothing left to
  // disconnect.
  if (first_draw != 0 && gtk_window != nullptr) g_signal_handler_disconnect(gtk_window, first_draw);
  first_draw = 0;
  for (guint* source : {&setup_source, &setup_fallback}) {
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
  // An exit may have come before the first frame; a run that is ending starts no engines.
  if (exited) return;
  try {
    config.setup(*owner);
  } catch (...) {
    spdlog::error("shell: the set-up failed: {}", quorvella_core::Error::from_exception());
  }
}

// The order matters: the schemes, the script and the message handler are in place before the view
// is made from them, and the page is loaded last, when every signal is connected.
void GtkShell::Impl::make_window() {
  // Ephemeral: the page's cookies, cache and storage stay in memory and do not last to the next
  // run.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {page_scheme, media_scheme}) {
    const std::string s(scheme);
    webkit_web_context_register_uri_scheme(context, s.c_str(), &Impl::on_scheme_request, this, nullptr);
    // Marked secure, the page may use web features kept for secure contexts. Marked CORS-enabled,
    // the schemes can be fetched across origins, as when the page asks for media.
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }

  content = webkit_user_content_manager_new();
  // Document start puts the bridge in place before the page's own scripts run; frames inside the
  // page do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      std::string(bridge_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the name is registered, so that no message can arrive without a listener.
  g_signal_connect(content, "script-message-received::quorvella", G_CALLBACK(&Impl::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "quorvella");

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                      content, nullptr));
  // The same grey as the window's CSS below (#171717), so nothing lighter shows before the page
  // paints. Change the two together.
  GdkRGBA background{0x17 / 255.0, 0x17 / 255.0, 0x17 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);

  keep_option_lists_on_screen();
  gtk_window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(gtk_window, config.title.c_str());
  const WindowState saved = read_window_state(config.data_folder / window_state_file);
  const Area work = work_area(saved);
  const Area placed = fit_window(saved.width, saved.height, saved.position, work);
  // A screen smaller than the least size still gets the whole window on it.
  GdkGeometry geometry{};
  // If the fitted width is 1000, the least width becomes 1000 and not 1100; otherwise GTK would
  // stretch the window past the place found for it.
  geometry.min_width = std::min(min_width, placed.width);
  geometry.min_height = std::min(min_height, placed.height);
  gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(gtk_window, placed.width, placed.height);
  gtk_window_move(gtk_window, placed.x, placed.y);
  // Comes after the normal size and place are set, which gives the window something to return to
  // when it is unmaximized.
  if (saved.maximized) gtk_window_maximize(gtk_window);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #171717; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(gtk_window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
  g_signal_connect(gtk_window, "key-press-event", G_CALLBACK(&Impl::on_key), this);
  // The container takes over the view's floating reference. That is why the destructor releases
  // the content manager and the context but not the view.
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  gtk_widget_show_all(GTK_WIDGET(gtk_window));
  const std::string uri = fmt::format("{}://localhost/index.html", page_scheme);
  webkit_web_view_load_uri(view, uri.c_str());
}

// TRUE keeps GTK from destroying the window itself. Either close_hold or keep_running kept it
// open, or request_exit has already destroyed it.
gboolean GtkShell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->close_hold && self->close_hold()) return TRUE;
  // The window goes: that is the program's last window, so the run is asked to end.
  self->request_exit(std::nullopt);
  return TRUE;
}

// Turns round GtkWindow's own order, which tries accelerators before the focused widget. A
// shortcut the page handles itself thus does not set off the menu item too.
gboolean GtkShell::Impl::on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* w = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(w, event)) return TRUE;
  return gtk_window_activate_key(w, event);
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those on a response, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // With "://" in the prefix, a longer scheme that merely begins with the same letters does not
  // match.
  const std::string prefix = fmt::format("{}://", page_scheme);
  const bool ours = uri != nullptr && std::string_view(uri).starts_with(prefix);
  // A new window is refused even for the page's own scheme, since the shell has one view.
  if (!ours || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    spdlog::warn("shell: refused to show {}", uri != nullptr ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // Emitters on other threads use the same outbox, and schedule_drain_locked needs the mutex held.
  // During a reload events wait in the queue from the start of the load until it has finished.
  std::lock_guard lock(self->outbox->mutex);
  if (event == WEBKIT_LOAD_STARTED) self->outbox->page_ready = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    self->outbox->page_ready = true;
    self->outbox->schedule_drain_locked();
  }
}

void GtkShell::Impl::show() {
  if (gtk_window != nullptr) gtk_widget_show(GTK_WIDGET(gtk_window));
}

void GtkShell::Impl::hide() {
  if (gtk_window != nullptr) gtk_widget_hide(GTK_WIDGET(gtk_window));
}

void GtkShell::Impl::present() {
  if (gtk_window != nullptr) gtk_window_present(gtk_window);
}

void GtkShell::Impl::deiconify() {
  if (gtk_window != nullptr) gtk_window_deiconify(gtk_window);
}

void GtkShell::Impl::with_webview(std::function<void(_WebKitWebView*)> job) {
  // The view is read when the job runs, not when it is posted, so after an exit the job is given
  // null and has to check for it.
  post_main([this, job = std::move(job)] { job(view); });
}

void GtkShell::Impl::set(std::vector<Submenu> menus, std::function<void(std::string_view)> handler) {
  menu_handler = std::move(handler);
  // These are bare pointers to actions the application owns. Adding an action under a name already
  // in use replaces the old one and may free it, so no pointer from the earlier menu is kept.
  checks.clear();
  menubar = g_menu_new();
  for (const Submenu& sub : menus) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    for (const MenuItem& item : sub.items) {
      if (item.kind == MenuItem::Kind::separator) {
        // GTK draws the lines between sections, so the items A, B, separator, C become the
        // sections {A, B} and {C}. The submenu holds its own reference, and ours can go.
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      const std::string action = add_action(item);
      if (action.empty()) continue;
      const std::string label = item.label.empty() ? standard_label(item.id) : item.label;
      g_menu_append(section, label.c_str(), ("app." + action).c_str());
      // The item's own accelerator wins over the standard one.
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
  // The application now holds the menu, so the member is only a borrowed pointer.
  g_object_unref(menubar);
}

std::string GtkShell::Impl::standard_label(std::string_view id) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"about", "About Quorvella"}, {"undo", "Undo"}, {"redo", "Redo"}, {"cut", "Cut"}, {"copy", "Copy"},
      {"paste", "Paste"}, {"select_all", "Select All"}, {"fullscreen", "Full Screen"},
      {"minimize", "Minimize"}, {"maximize", "Maximize"}};
  auto it = labels.find(id);
  // An id without a label shows as itself, so the item is not blank.
  return it != labels.end() ? std::string(it->second) : std::string(id);
}

std::string GtkShell::Impl::standard_accel(const MenuItem& item) {
  if (item.kind != MenuItem::Kind::standard) return {};
  static const std::map<std::string_view, std::string_view> accels = {{"fullscreen", "F11"}};
  auto it = accels.find(item.id);
  return it != accels.end() ? std::string(it->second) : std::string();
}

void GtkShell::Impl::standard(std::string_view id) {
  static const std::map<std::string_view, const char*> editing = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT}, {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  // Editing commands go to the view and act on what has the focus in the page. After an exit both
  // pointers are null and nothing happens.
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
    // The GDK window is null until the window is realized; that counts as not full screen.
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

std::string GtkShell::Impl::add_action(const MenuItem& item) {
  // The prefix keeps a standard "copy" (std-copy) apart from an own item with the same id
  // (own-copy).
  const std::string name = (item.kind == MenuItem::Kind::standard ? "std-" : "own-") + item.id;
  GSimpleAction* action = nullptr;
  if (item.checked) {
    action = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(*item.checked));
    // Kept under the bare id, the one that checked() and set_checked() are given.
    checks[item.id] = action;
  } else {
    action = g_simple_action_new(name.c_str(), nullptr);
  }
  // The item is copied because the caller's list ends with set(). The copy is deleted together
  // with the signal's closure.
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
        // Asks whether the item has a check at all, not whether it is on; the current value lives
        // in the action's state. The flip comes before the handler, so a handler that calls
        // checked() sees the new value.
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

// nullopt means there is no checkable item with this id, which is not the same as false, an item
// that is switched off.
std::optional<bool> GtkShell::Impl::checked(std::string_view id) const {
  auto it = checks.find(id);
  if (it == checks.end()) return std::nullopt;
  GVariant* state = g_action_get_state(G_ACTION(it->second));
  if (state == nullptr) return std::nullopt;
  const bool on = g_variant_is_of_type(state, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(state);
  g_variant_unref(state);
  return on;
}

void GtkShell::Impl::set_checked(std::string_view id, bool on) {
  auto it = checks.find(id);
  // Changing the state does not activate the action, so the menu handler is not called. An unknown
  // id is ignored.
  if (it != checks.end()) g_simple_action_set_state(it->second, g_variant_new_boolean(on));
}

// Returns as soon as the dialog is shown. The answer comes later from the main loop, as the
// button's index, or nullopt when the dialog was closed without a button.
void GtkShell::Impl::message(MessageDialog d, std::function<void(std::optional<std::size_t>)> answer) {
  const GtkMessageType type = d.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                              : d.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  // The title goes in through "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(gtk_window, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             d.title.c_str());
  if (!d.text.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.text.c_str());
  if (d.buttons.empty()) d.buttons.emplace_back("OK");
  for (std::size_t i = 0; i < d.buttons.size(); ++i) {
    // The index doubles as the response id. GTK's own ids are negative, so with two buttons 0 and
    // 1 are choices and closing the dialog (-4) falls outside the range.
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons[i].c_str(), static_cast<gint>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  using OnButton = std::function<void(std::optional<std::size_t>)>;
  const std::size_t count = d.buttons.size();
  auto* heap = new std::pair<OnButton, std::size_t>(std::move(answer), count);
  g_signal_connect_data(
      dialog, "response", as_callback(+[](GtkDialog* dlg, gint response, gpointer data) {
        auto* a = static_cast<std::pair<OnButton, std::size_t>*>(data);
        std::optional<std::size_t> chosen;
        if (response >= 0 && static_cast<std::size_t>(response) < a->second)
          chosen = static_cast<std::size_t>(response);
        // Taken out before the destroy, which drops the handler and with it the pair. The answer
        // runs last, when the dialog is gone, so it may open another.
        OnButton once = std::move(a->first);
        a->first = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dlg));
        if (once) once(chosen);
      }),
      heap, [](gpointer data, GClosure*) { delete static_cast<std::pair<OnButton, std::size_t>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

// Does not wait for the user. The answer gets the chosen paths later, or an empty list when the
// dialog was cancelled.
void GtkShell::Impl::choose(FileDialog d, std::function<void(std::vector<std::string>)> answer) {
  const GtkFileChooserAction action = d.mode == FileDialog::Mode::save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : d.mode == FileDialog::Mode::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(), gtk_window, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // Only the open mode takes several files; the flag is ignored for a folder or a save.
  gtk_file_chooser_set_select_multiple(fc, d.multiple && d.mode == FileDialog::Mode::open);
  gtk_file_chooser_set_create_folders(fc, d.create_folders || d.mode == FileDialog::Mode::save);
  if (d.mode == FileDialog::Mode::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // The chooser wants a name and not a path, so "docs/a.txt" is cut to "a.txt".
    if (!d.default_name.empty()) gtk_file_chooser_set_current_name(fc, fs::path(d.default_name).filename().c_str());
  }
  for (const FileFilter& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes over the filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(fc, filter);
  }
  using OnPaths = std::function<void(std::vector<std::string>)>;
  g_signal_connect_data(
      chooser, "response", as_callback(+[](GtkNativeDialog* native, gint response, gpointer data) {
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          // The list and each name in it are the caller's to free, one by one.
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
          for (GSList* f = files; f != nullptr; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
        }
        (*static_cast<OnPaths*>(data))(std::move(paths));
        // The reference from the chooser's creation keeps it alive until the response. Dropping it
        // here, after the answer has run, also frees the stored callback.
        g_object_unref(native);
      }),
      new OnPaths(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<OnPaths*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkShell::Impl::post(Notification n) {
  GNotification* notification = g_notification_new(n.title.c_str());
  if (!n.body.empty()) g_notification_set_body(notification, n.body.c_str());
  // A click comes back through the "tap" action with this JSON as its text, which on_tap parses.
  g_notification_set_default_action_and_target(notification, "app.tap", "s", n.extra_json.c_str());
  // Sent without an id, so it does not replace an earlier notification.
  g_application_send_notification(G_APPLICATION(app), nullptr, notification);
  g_object_unref(notification);
}

void GtkShell::Impl::on_action(std::function<void(std::string_view, const json::object&)> handler) {
  action_handler = std::move(handler);
}

void GtkShell::Impl::on_tap(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  json::object extra;
  if (parameter != nullptr && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) {
    auto parsed = json::parse_strict(g_variant_get_string(parameter, nullptr));
    // Text that does not parse, or is not an object, leaves `extra` empty; the tap is still
    // reported.
    if (parsed && parsed.value().is_object()) extra = parsed.value().get_object();
  }
  if (self->action_handler) self->action_handler("tap", extra);
}

GtkShell::GtkShell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->owner = this;
  impl_->outbox->drain = [self = impl_.get()] { self->drain(); };
  gtk_init(nullptr, nullptr);
  // Non-unique: a second launch runs on its own and does not activate the first.
  impl_->app = gtk_application_new(impl_->config.app_id.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  GSimpleAction* tap = g_simple_action_new("tap", G_VARIANT_TYPE_STRING);
  g_signal_connect(tap, "activate", G_CALLBACK(&Impl::on_tap), impl_.get());
  g_action_map_add_action(G_ACTION_MAP(impl_->app), G_ACTION(tap));
  g_object_unref(tap);
}

// The outbox is closed first because its drain holds a bare pointer to the Impl. The sources and
// widgets, whose callbacks are handed the same pointer, go before the Impl itself is freed.
GtkShell::~GtkShell() {
  impl_->outbox->close();
  for (guint source : {impl_->setup_source, impl_->setup_fallback}) {
    if (source != 0) g_source_remove(source);
  }
  for (guint id : impl_->signal_sources) g_source_remove(id);
  if (impl_->gtk_window != nullptr) gtk_widget_destroy(GTK_WIDGET(impl_->gtk_window));
  if (impl_->content != nullptr) g_object_unref(impl_->content);
  if (impl_->context != nullptr) g_object_unref(impl_->context);
  g_object_unref(impl_->app);
}

int GtkShell::run() {
  Impl* self = impl_.get();
  for (int sig : {SIGINT, SIGTERM}) {
    // GLib calls this on the main loop and not inside the signal handler, so request_exit may lock
    // and allocate. The source stays, so when keep_running refuses one SIGTERM, the next asks
    // again.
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
  // Blocks until request_exit quits the application. No arguments are passed, so GTK parses no
  // command line.
  g_application_run(G_APPLICATION(self->app), 0, nullptr);
  for (guint id : self->signal_sources) g_source_remove(id);
  // Emptied so that the destructor does not remove the same sources again.
  self->signal_sources.clear();
  return self->status;
}

void GtkShell::exit(int code) {
  Impl* self = impl_.get();
  // Returns before the exit has happened. After exit(3), run() returns 3, unless an earlier exit
  // had already set the status.
  post_main([self, code] { self->request_exit(code); });
}

void GtkShell::post(std::function<void()> job) { post_main(std::move(job)); }

State& GtkShell::state() { return impl_->managed; }
// One Impl stands behind these interfaces, so the references are good only as long as the shell.
Window& GtkShell::window() { return *impl_; }
Menu& GtkShell::menu() { return *impl_; }
Dialogs& GtkShell::dialogs() { return *impl_; }
Notifications& GtkShell::notifications() { return *impl_; }

std::shared_ptr<quorvella_core::hub::Emitter> GtkShell::events() {
  return impl_->outbox;
}

}  // namespace quorvella_app::platform
