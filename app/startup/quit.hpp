#pragma once
// Quitting: the page gets one short chance to save what it holds, and relaunching starts a fresh
// copy before this one quits.

#include <atomic>
#include <chrono>
#include <filesystem>

#include "app/platform/shell.hpp"
#include "core/error/error.hpp"

namespace quorvella_app {

// Set once, by the first `begin_quit`; never cleared.
extern std::atomic<bool> FLUSHING;

// How long the page may take to answer `flush`.
inline constexpr std::chrono::milliseconds flush_wait{600};

// Starts quitting once, from any thread: exit 0 at once while there is no `Core`; otherwise
// `flush` on the hub and an exit 0 after `flush_wait` unless the page's "flushed" comes first.
void begin_quit(platform::Shell& shell);

// Stops the exit `begin_quit` left pending on `shell`, waiting for its thread; the shell's state
// does the same when it goes, so the timer never outlives the shell it would end.
void cancel_quit_timer(platform::Shell& shell);

// At the loop's end, while the core is there: the assistant's sessions stopped and its host asked
// to end, without waiting, so no host outlives the program.
void stop_assistant(platform::Shell& shell);

// The page's answer to `flush`: exit 0 while quitting, nothing otherwise.
void flushed(platform::Shell& shell);

// Starts this program again with "--relaunched" and quits when the child started; otherwise logs
// the error and keeps running. The answer says which.
quorvella_core::Result<void> relaunch(platform::Shell& shell);

namespace startup {
// The same against a flag of the caller's, so each test has its own process-wide state.
void begin_quit(platform::Shell& shell, std::atomic<bool>& flag, std::chrono::milliseconds wait);
void flushed(platform::Shell& shell, const std::atomic<bool>& flag);
quorvella_core::Result<void> relaunch(platform::Shell& shell, const std::filesystem::path& program,
                                      std::atomic<bool>& flag, std::chrono::milliseconds wait);
}  // namespace startup

}  // namespace quorvella_app
