#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/assets/embedded.hpp"
#include "app/hz120.hpp"
#include "app/logging.hpp"
#include "app/platform/folders.hpp"
#include "app/platform/gtk_shell.hpp"
#include "app/platform/single_instance.hpp"
#include "app/version.hpp"
#include "core/db/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = quorvella_core::db;
namespace platform = quorvella_app::platform;

// Claims the data folder, or hands over to the copy that holds it. None means this copy ends
// with status 0 (handed over, or the folder stayed held); a claim failure other than a held
// folder becomes the start-up failure.
std::optional<std::optional<db::Claim>> claim_or_hand_over(const fs::path& folder, bool relaunched,
                                                           std::optional<std::string>& failure) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + (relaunched ? std::chrono::seconds(15) : std::chrono::seconds(3));
  for (;;) {
    auto claim = db::claim_folder(folder);
    if (claim) return std::optional<db::Claim>(std::move(claim).value());
    if (claim.error() != db::already_open) {
      failure = claim.error();
      return std::optional<db::Claim>();
    }
    if (!relaunched) {
      auto socket = platform::handover_socket(quorvella_app::app_id);
      if (socket && platform::hand_over(socket.value(), std::string(2, '\0'))) {
        spdlog::info("Quorvella is already open; brought it forward");
        return std::nullopt;
      }
    }
    if (clock::now() >= deadline) {
      spdlog::warn("another Quorvella holds the data folder and didn't answer; quitting");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  quorvella_app::init_logging();
  spdlog::info("Quorvella {}", quorvella_app::version);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool relaunched = std::find(args.begin(), args.end(), "--relaunched") != args.end();

  const fs::path folder = platform::data_folder(quorvella_app::app_id);
  std::optional<std::string> failure;
  std::optional<db::Claim> claim;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    failure = fmt::format("couldn't create {} ({})", folder.string(), ec.message());
  } else {
    auto claimed = claim_or_hand_over(folder, relaunched, failure);
    if (!claimed) return 0;
    claim = std::move(*claimed);
  }

  // The single-instance plug-in: a copy started meanwhile may still answer first.
  std::unique_ptr<platform::Listener> listener;
  std::atomic<platform::GtkShell*> running{nullptr};
  if (auto socket = platform::handover_socket(quorvella_app::app_id); socket && !relaunched) {
    std::error_code cwd_ec;
    const std::string cwd = fs::current_path(cwd_ec).string();
    auto started = platform::start_single_instance(socket.value(), platform::handover_message(cwd, args),
                                                   [&running](platform::HandOver) {
                                                     platform::GtkShell* shell = running.load();
                                                     if (shell == nullptr) return;
                                                     shell->post([shell] {
                                                       platform::Window& w = shell->window();
                                                       w.deiconify();
                                                       w.show();
                                                       w.present();
                                                     });
                                                   });
    if (started.handed_over) return 0;
    listener = std::move(started.listener);
  } else if (!socket) {
    spdlog::debug("hand-over: {}", socket.error());
  }

  platform::ShellConfig config;
  config.app_id = quorvella_app::app_id;
  config.data_folder = folder;
  config.assets = quorvella_app::assets::embedded();
  config.run.exiting = [] { spdlog::info("quitting"); };
  config.setup = [&running, failure](platform::GtkShell& shell) {
    running = &shell;
    quorvella_app::hz120::unlock(shell.window());
    if (failure) spdlog::error("startup failed: {}", *failure);
  };
  platform::GtkShell shell(std::move(config));
  const int status = shell.run();
  running = nullptr;
  return status;
}
