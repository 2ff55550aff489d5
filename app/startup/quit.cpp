#include "app/startup/quit.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "app/platform/relaunch.hpp"
#include "app/startup/core.hpp"
#include "core/api/core.hpp"

namespace quorvella_app {

std::atomic<bool> FLUSHING{false};

namespace {

// The exit after the page's time is up, kept in the shell's state. Cancelling (or destroying it)
// wakes the thread and waits for it, so once cancelled it never reaches the shell.
class QuitTimer {
 public:
  QuitTimer() = default;
  QuitTimer(const QuitTimer&) = delete;
  QuitTimer& operator=(const QuitTimer&) = delete;
  ~QuitTimer() { cancel(); }

  void start(platform::Shell& shell, std::chrono::milliseconds wait) {
    std::lock_guard joining(join_mutex_);
    thread_ = std::thread([this, &shell, wait] {
      std::unique_lock lock(mutex_);
      if (woken_.wait_for(lock, wait, [this] { return cancelled_; })) return;
      lock.unlock();
      shell.exit(0);
    });
  }

  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    woken_.notify_all();
    std::lock_guard joining(join_mutex_);
    // The exit may tear the shell down on the timer's own thread (a shell that exits at once).
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::mutex join_mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace

void cancel_quit_timer(platform::Shell& shell) {
  if (const auto timer = shell.state().get<QuitTimer>()) timer->cancel();
}

void stop_assistant(platform::Shell& shell) {
  const std::shared_ptr<Core> core = shell.state().get<Core>();
  if (core && core->engines && core->engines->assistant) core->engines->assistant->shutdown_all();
}

namespace startup {

void begin_quit(platform::Shell& shell, std::atomic<bool>& flag, std::chrono::milliseconds wait) {
  if (flag.exchange(true)) return;
  const std::shared_ptr<Core> core = shell.state().get<Core>();
  if (!core || !core->hub) {
    shell.exit(0);
    return;
  }
  core->hub->send(quorvella_core::hub::events::Flush{});
  auto timer = std::make_shared<QuitTimer>();
  // One timer per shell: a second one would only end it again.
  if (!shell.state().manage(timer)) return;
  try {
    timer->start(shell, wait);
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
