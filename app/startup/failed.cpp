/*
 * Ends a start that failed: it logs the reason, hides the window and shows a dialog whose answer
 * is worked off on a detached thread. That thread may open a folder first and then asks the shell
 * to exit with 1. The default opener blocks until its child process ends.
 */
#include "app/startup/failed.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/platform/folders.hpp"

namespace quorvella_app {

namespace fs = std::filesystem;

void open_with_system(const fs::path& folder) {
  // When the exec fails, the child leaves through _exit, so it runs none of the exit handlers
  // inherited from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("xdg-open", "xdg-open", folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return;
  // Reaps the child, so no zombie is left; its status is not looked at.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::string failure_message(const std::string& failure, const fs::path& data) {
  if (failure == newer_version_text) return failure;
  std::error_code ec;
  // A missing or unreadable folder sets `ec` instead of throwing, and counts as no backups.
  const bool backups = fs::directory_iterator(data / "backups", ec) != fs::directory_iterator() && !ec;
  return fmt::format("Quorvella couldn't open your data.{}\n\nWhat went wrong: {}",
                     backups ? " A copy of your data from before the last update is in the backups folder." : "",
                     failure);
}

void startup_failed(platform::Shell& shell, platform::Window& window, platform::Dialogs& dialogs, const fs::path& data,
                    const std::string& failure, Opener open) {
  spdlog::error("startup failed: {}", failure);
  window.hide();
  platform::MessageDialog dialog;
  dialog.kind = platform::MessageKind::error;
  dialog.title = "Quorvella can't start";
  dialog.text = failure_message(failure, data);
  dialog.buttons = {"Show data folder", "Show logs", "Quit"};
  dialogs.message(std::move(dialog), [&shell, data, open = std::move(open)](std::optional<std::size_t> chosen) {
    // The tool may take its time: the main loop stays free while it runs.
    std::thread([&shell, data, open, chosen] {
      // An empty answer equals neither index, so it only exits, as 2, "Quit", does.
      if (chosen == 0u) open(data);
      if (chosen == 1u) open(platform::logs_folder());
      shell.exit(1);
    }).detach();
  });
}

}  // namespace quorvella_app
