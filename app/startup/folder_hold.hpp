#pragma once
// This copy's hold on the data folder: the claim, and the hand-over listener that answers copies
// started meanwhile. A copy started while this one quits still finds the folder claimed (an export
// or a large document may take seconds to finish), so the listener answers until the claim is
// released, and such a request starts a fresh copy once both are gone, which finds the folder free.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "app/platform/relaunch.hpp"
#include "app/platform/single_instance.hpp"
#include "core/db/db.hpp"
#include "core/error/error.hpp"

namespace quorvella_app::startup {

class FolderHold {
 public:
  using Relaunch = std::function<quorvella_core::Result<void>()>;

  // `relaunch` starts the fresh copy: the running program again, by default.
  explicit FolderHold(Relaunch relaunch = platform::relaunch_self);
  // Releases the claim, then stops the listener, then starts a copy that asked while quitting.
  ~FolderHold();
  // The listener's callback points here.
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;

  void keep(quorvella_core::db::Claim claim);
  // The listener's callback: `bring_forward` while running; from `quit` on, only noted.
  platform::Listener::Callback answer(std::function<void(platform::HandOver)> bring_forward);
  void listen(std::unique_ptr<platform::Listener> listener);

  // From the loop's end on; any thread.
  void quit();
  // Whether a copy handed over since `quit`.
  bool asked() const;

 private:
  Relaunch relaunch_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> asked_{false};
  std::optional<quorvella_core::db::Claim> claim_;
  std::unique_ptr<platform::Listener> listener_;
};

}  // namespace quorvella_app::startup
