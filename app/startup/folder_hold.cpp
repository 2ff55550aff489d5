/*
 * Decides what becomes of a hand-over request by when it arrives. Until `quit` it goes on to
 * `bring_forward`; after that it only sets a flag. The destructor reads the flag when the listener
 * is gone, and relaunches if it is set.
 */
#include "app/startup/folder_hold.hpp"

#include <cstdio>
#include <utility>

namespace quorvella_app::startup {

FolderHold::FolderHold(Relaunch relaunch) : relaunch_(std::move(relaunch)) {}

FolderHold::~FolderHold() {
  claim_.reset();
  // Joins the listener's thread: no request is noted after this.
  listener_.reset();
  if (!asked_) return;
  // The log has ended with the loop.
  if (auto started = relaunch_(); !started) {
    std::fprintf(stderr, "Quorvella couldn't start again after quitting: %s\n", started.error().to_string().c_str());
  }
}

void FolderHold::keep(quorvella_core::db::Claim claim) { claim_ = std::move(claim); }

platform::Listener::Callback FolderHold::answer(std::function<void(platform::HandOver)> bring_forward) {
  return [this, bring_forward = std::move(bring_forward)](platform::HandOver request) {
    // Runs on the listener's thread while `quit` may come from another, hence the two atomics.
    if (quitting_) {
      asked_ = true;
    } else {
      bring_forward(std::move(request));
    }
  };
}

void FolderHold::listen(std::unique_ptr<platform::Listener> listener) { listener_ = std::move(listener); }

void FolderHold::quit() { quitting_ = true; }

bool FolderHold::asked() const { return asked_; }

}  // namespace quorvella_app::startup
