#pragma once
// The shell on GTK 3 and WebKitGTK: a GtkApplication with one window "main" showing the page
// scheme, the command bridge, window events, the schemes, menus, dialogs and notifications.

#include <filesystem>
#include <memory>
#include <string>

#include "app/platform/assets.hpp"
#include "app/platform/dispatcher.hpp"
#include "app/platform/scheme.hpp"
#include "app/platform/shell.hpp"

namespace quorvella_core::hub {
class Emitter;
}

namespace quorvella_app::platform {

// The page's own scheme; the media scheme is "quorvella".
inline constexpr std::string_view page_scheme = "quorvella-app";
inline constexpr std::string_view media_scheme = "quorvella";

class GtkShell;

struct ShellConfig {
  std::string app_id;
  std::string title = "Quorvella";
  std::filesystem::path data_folder;  // holds ".window-state.json"
  std::shared_ptr<const AssetTable> assets;
  std::shared_ptr<Dispatcher> dispatcher;
  SchemeHandler media;  // "quorvella"; none answers 503
  RunHandler run;
  // Called on the main thread once the window "main" exists.
  std::function<void(GtkShell&)> setup;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the loop until the exit; answers the exit status.
  int run();

  void exit(int code) override;
  void post(std::function<void()> job) override;
  State& state() override;

  Window& window();
  Menu& menu();
  Dialogs& dialogs();
  Notifications& notifications();
  // Window events to the page, callable from any thread; delivered in order once the page loaded.
  std::shared_ptr<quorvella_core::hub::Emitter> events();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "CmdOrCtrl+Q" as GTK writes accelerators ("<Primary>q"); empty for an empty text.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace quorvella_app::platform
