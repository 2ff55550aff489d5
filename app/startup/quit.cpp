#include "app/startup/quit.hpp"

#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "app/platform/relaunch.hpp"
#include "app/startup/core.hpp"

namespace quorvella_app {

std::atomic<bool> FLUSHING{false};

namespace startup {

void begin_quit(platform::Shell& shell, std::atomic<bool>& flag, std::chrono::milliseconds wait) {
  if (flag.exchange(true)) return;
  const std::shared_ptr<Core> core = shell.state().get<Core>();
  if (!core || !core->hub) {
    shell.exit(0);
    return;
  }
  core->hub->send(quorvella_core::hub::events::Flush{});
  try {
    std::thread([&shell, wait] {
      std::this_thread::sleep_for(wait);
      shell.exit(0);
    }).detach();
  } catch (const std::system_error& e) {
    panic(std::string("couldn't start the quit timer: ") + e.what());
  }
}

void flushed(platform::Shell& shell, const std::atomic<bool>& flag) {
  if (flag.load()) shell.exit(0);
}

namespace {

quorvella_core::Result<void> quit_if_started(platform::Shell& shell, quorvella_core::Result<void> started,
                                             std::atomic<bool>& flag, std::chrono::milliseconds wait) {
  if (!started) {
    spdlog::error("couldn't reopen Quorvella on the account's folder: {}", started.error());
    return started;
  }
  begin_quit(shell, flag, wait);
  return quorvella_core::success();
}

}  // namespace

quorvella_core::Result<void> relaunch(platform::Shell& shell, const std::filesystem::path& program,
                                      std::atomic<bool>& flag, std::chrono::milliseconds wait) {
  return quit_if_started(shell, platform::spawn(program, {"--relaunched"}), flag, wait);
}

}  // namespace startup

void begin_quit(platform::Shell& shell) { startup::begin_quit(shell, FLUSHING, flush_wait); }

void flushed(platform::Shell& shell) { startup::flushed(shell, FLUSHING); }

quorvella_core::Result<void> relaunch(platform::Shell& shell) {
  return startup::quit_if_started(shell, platform::relaunch_self(), FLUSHING, flush_wait);
}

}  // namespace quorvella_app
