#pragma once
// The handler of the media scheme "quorvella": it returns at once and the responder is answered
// exactly once, from the thread that did the work. Every request but one for a video not on this
// computer goes to the six reading threads; that one waits for its download on a thread of its
// own, so the reading threads stay free for pictures.

#include <functional>
#include <memory>

#include "app/platform/scheme.hpp"
#include "app/platform/state.hpp"
#include "app/startup/read_pool.hpp"

namespace quorvella_app {

// Where the handler's jobs run; tests give their own.
struct MediaThreads {
  std::function<void(std::unique_ptr<MediaJob>)> pool = [](std::unique_ptr<MediaJob> job) { read(std::move(job)); };
  StartThread start = start_thread;
};

// `state` is asked on every request (none before the shell exists); 503 while it holds no
// `MediaCore`.
platform::SchemeHandler media_handler(std::function<platform::State*()> state, MediaThreads threads = {});

}  // namespace quorvella_app
