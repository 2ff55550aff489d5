#pragma once
// The inside of the GTK shell, shared by its files (include only there: it brings in GTK and
// WebKitGTK): the shell's one `Impl` behind its interfaces, in gtk_shell.cpp (the run, the window,
// menus, dialogs, notifications), gtk_bridge.cpp (the page's commands and window events),
// gtk_scheme.cpp (the schemes' requests), gtk_drops.cpp (file drops), gtk_window_state.cpp
// (the window's size and place between runs) and gtk_option_lists.cpp (a <select>'s list).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform/gtk_shell.hpp"
#include "app/platform/window_fit.hpp"
#include "base/json.hpp"
#include "core/hub/forward.hpp"

namespace quorvella_app::platform {

namespace json = quorvella_base::json;

// Runs a job on the main loop after what is queued already (never inline, even on the main
// thread, so a handler never re-enters its caller).
void post_main(std::function<void()> job);

// Window events waiting for the page or for the next drain, in the order they were sent, and the
// answers to the page's calls. The emitters and the calls' callbacks share it, and may outlive
// the shell (the run-time's forwarders end after it): once closed, it queues nothing and wakes
// no shell.
struct Outbox final : quorvella_core::hub::Emitter, std::enable_shared_from_this<Outbox> {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::string>> queue;
  std::deque<std::string> answers;  // each "[id,true,value]" or "[id,false,sentence]"
  bool page_ready = false;
  bool drain_posted = false;
  bool closed = false;
  std::function<void()> drain;  // on the main thread; set by the shell

  quorvella_core::Result<void> emit(std::string_view event, const json::value& payload) override;
  // Any thread: `text` is the value's JSON when `ok`, else the sentence.
  void answer(std::string_view id, bool ok, std::string_view text);
  // Posts one drain to the main loop when the page can take events; with `mutex` held.
  void schedule_drain_locked();
  // On the main thread, as the shell goes.
  void close();
};

// ---- the window's size and place between runs (gtk_window_state.cpp) ----

inline constexpr int default_width = 1512;
inline constexpr int default_height = 945;
inline constexpr int min_width = 1100;
inline constexpr int min_height = 700;
inline constexpr std::string_view window_state_file = ".window-state.json";

struct WindowState {
  int width = default_width;
  int height = default_height;
  std::optional<std::pair<int, int>> position;
  bool maximized = false;
};

// A damaged or missing file gives the defaults; the window never fails to open over it.
WindowState read_window_state(const std::filesystem::path& file);
void write_window_state(const std::filesystem::path& file, const WindowState& s);
// The work area of the monitor the remembered window was on (the primary one, or the first, when
// none was remembered or that place is gone); the defaults when there is no monitor at all.
Area work_area(const WindowState& s);

// ---- a <select>'s list (gtk_option_lists.cpp) ----

// Once per process, before the first web view shows a list: every list opens on its monitor,
// above its select when there is no room below.
void keep_option_lists_on_screen();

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
  void request_exit(std::optional<int> code);

  static void on_activate(GtkApplication*, gpointer data) { static_cast<Impl*>(data)->activate(); }
  void activate();

  // The set-up runs once the window has drawn its first frame, or at the page's first request
  // if that comes sooner (a window that never draws gets it after a second): see activate().
  bool setup_pending = false;
  gulong first_draw = 0;
  guint setup_source = 0;
  guint setup_fallback = 0;
  static gboolean on_first_draw(GtkWidget*, cairo_t*, gpointer data);
  static gboolean setup_after_frame(gpointer data);
  static gboolean setup_at_last(gpointer data);
  void run_setup();

  // ---- the window ----
  void make_window();

  void save_window_state();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

  // The page sees every key first; only keys it leaves alone reach the menu's accelerators.
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer);

  // The view shows the page scheme only; any other address is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  // File drops with their paths, as the window event "file-drop": the page's own drop event
  // carries no paths. The web view goes on handling the drag itself.
  bool dropping = false;
  void file_drop(std::string_view kind, int x, int y, const std::vector<std::string>& paths);

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data);

  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* selection, guint, guint,
                           gpointer data);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data);

  void show() override;
  void hide() override;
  void present() override;
  void deiconify() override;
  void on_close_request(std::function<bool()> hold) override { close_hold = std::move(hold); }
  void with_webview(std::function<void(_WebKitWebView*)> job) override;

  // ---- schemes ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // `request` is held (one reference) until it is answered.
  void answer_scheme(WebKitURISchemeRequest* request, SchemeRequest r);

  // ---- the command bridge ----

  // The longest call id taken: the page's script makes short ones.
  static constexpr std::size_t max_id = 64;
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  void dispatch(std::string_view text);

  // The shell's own commands from the page: dialogs and the window's drag regions.
  void shell_command(std::string_view name, const json::object& args, PageCallback answer);
  void begin_drag();

  // ---- window events ----

  // One call hands every waiting event over, as one argument the page parses; nothing of a
  // payload is ever pasted into script.
  void drain();
  static void on_delivered(GObject* source, GAsyncResult* result, gpointer);

  // ---- menus ----
  GMenu* menubar = nullptr;
  std::map<std::string, GSimpleAction*, std::less<>> checks;
  void set(std::vector<Submenu> menus, std::function<void(std::string_view)> handler) override;

  static std::string standard_label(std::string_view id);
  static std::string standard_accel(const MenuItem& item);

  // The editing items act on the page (which also has their keys); the window items on the window.
  void standard(std::string_view id);
  std::string add_action(const MenuItem& item);

  std::optional<bool> checked(std::string_view id) const override;
  void set_checked(std::string_view id, bool on) override;

  // ---- dialogs ----
  void message(MessageDialog d, std::function<void(std::optional<std::size_t>)> answer) override;

  void choose(FileDialog d, std::function<void(std::vector<std::string>)> answer) override;

  // ---- notifications ----
  void post(Notification n) override;

  void on_action(std::function<void(std::string_view, const json::object&)> handler) override;

  static void on_tap(GSimpleAction*, GVariant* parameter, gpointer data);
};

}  // namespace quorvella_app::platform
