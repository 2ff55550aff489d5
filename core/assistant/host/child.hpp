#pragma once
// Starting the agent host child: piped standard streams, the environment less named variables,
// and a process descriptor taken at once, through which it is killed and awaited, so a reused
// pid is never signalled.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::assistant::host {

struct Child {
  pid_t pid = 0;
  quorvella_base::Fd pidfd;  // for the kill
  quorvella_base::Fd watch;  // the same process, for the waiter, so the kill's copy may go first
  quorvella_base::Fd in;   // the child's standard input, our writing end
  quorvella_base::Fd out;  // its standard output, our reading end
  quorvella_base::Fd err;  // its standard error, our reading end
};

// Blocking. A path without a slash is looked up on the search path. The error is the system's
// text for the failure.
Result<Child> spawn_child(const std::filesystem::path& exe, std::span<const std::string_view> unset);

// The forced kill; a child already gone is no error.
void kill_child(int pidfd);
// Reaps a child that has exited. Blocking: its process descriptor turns readable as it exits,
// which can be a moment before it can be waited for.
void reap_child(pid_t pid);

}  // namespace quorvella_core::assistant::host
