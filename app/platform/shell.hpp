#pragma once
// The shell's small interfaces: what the program asks of its window, menus, dialogs and
// notifications. The GTK classes implement them (gtk_shell.hpp); tests give recording fakes.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "app/platform/state.hpp"

// WebKit's C type, named only, so this header stays light.
struct _WebKitWebView;

namespace quorvella_app::platform {

class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void present() = 0;    // take the focus
  virtual void deiconify() = 0;  // leave the minimised state
  // Asked on every close request; answering true keeps the window open.
  virtual void on_close_request(std::function<bool()> hold) = 0;
  // Runs `job` later on the main thread with the window's web view.
  virtual void with_webview(std::function<void(_WebKitWebView*)> job) = 0;
};

struct MenuItem {
  enum class Kind { own, standard, separator };
  Kind kind = Kind::own;
  std::string id;     // own items: the id the menu handler gets; standard ones: "about", "undo", ...
  std::string label;  // standard items take their usual label when empty
  std::string accelerator;  // "CmdOrCtrl+Q", "Alt+CmdOrCtrl+Backslash"
  std::optional<bool> checked;  // a check item, with its state at start
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

class Menu {
 public:
  virtual ~Menu() = default;
  virtual void set(std::vector<Submenu> menus, std::function<void(std::string_view id)> handler) = 0;
  // The check mark of an own check item; none when there is no menu, no such item or it has no mark.
  virtual std::optional<bool> checked(std::string_view id) const = 0;
  virtual void set_checked(std::string_view id, bool on) = 0;
};

enum class MessageKind { info, warning, error };

struct MessageDialog {
  MessageKind kind = MessageKind::info;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // up to three, the first the default
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  enum class Mode { open, save, folder };
  Mode mode = Mode::open;
  std::string title;
  bool multiple = false;
  bool create_folders = false;
  std::string default_name;
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The index of the chosen button, or none when the dialog was closed otherwise.
  virtual void message(MessageDialog dialog, std::function<void(std::optional<std::size_t>)> answer) = 0;
  // The chosen paths; empty when cancelled.
  virtual void choose(FileDialog dialog, std::function<void(std::vector<std::string>)> answer) = 0;
};

struct Notification {
  std::string title;
  std::string body;
  std::string extra_json = "{}";  // a JSON object, handed back with the action
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual void post(Notification notification) = 0;
  // Called on the main thread with the action ("tap") and the notification's extra map.
  virtual void on_action(std::function<void(std::string_view action, const boost::json::object& extra)> handler) = 0;
};

// The run-loop handler: an exit request without a code (a signal, the last window) may keep the
// program running; the exit itself is reported once before the loop ends.
struct RunHandler {
  std::function<bool()> keep_running;
  std::function<void()> exiting;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Ends the run with `code`, from any thread; the exit is carried out on the main thread.
  virtual void exit(int code) = 0;
  // Runs `job` on the main thread, after what is queued already.
  virtual void post(std::function<void()> job) = 0;
  virtual State& state() = 0;
};

}  // namespace quorvella_app::platform
