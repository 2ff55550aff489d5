#include "core/assistant/host/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace quorvella_core::assistant::host {

namespace {

using quorvella_base::Fd;

// Through the system calls: the C library's header of these lacks C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string system_text(int code) { return std::strerror(code); }

bool unset_here(std::string_view entry, std::span<const std::string_view> unset) {
  const std::size_t eq = entry.find('=');
  const std::string_view name = entry.substr(0, eq);
  for (std::string_view u : unset) {
    if (name == u) return true;
  }
  return false;
}

struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

constexpr int pipe_bytes = 1 << 20;

}  // namespace

Result<Child> spawn_child(const std::filesystem::path& exe, std::span<const std::string_view> unset) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::other(system_text(errno));
  Fd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::other(system_text(errno));
  Fd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return Error::other(system_text(errno));
  Fd err_r(err[0]), err_w(err[1]);
  // Larger pipes each way, so a long line crosses in few turns between the two processes; the
  // default size stays where the system refuses.
  for (int fd : {in_w.get(), out_r.get()}) (void)::fcntl(fd, F_SETPIPE_SZ, pipe_bytes);

  // dup2 onto 0, 1 and 2 clears close-on-exec on those copies only.
  Actions actions;
  posix_spawn_file_actions_adddup2(&actions.a, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions.a, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.a, err_w.get(), 2);

  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (!unset_here(*e, unset)) env.push_back(*e);
  }
  env.push_back(nullptr);

  const std::string program = exe.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The child gets back the broken-pipe signal this program ignores, and no blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe, none;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const bool searched = program.find('/') == std::string::npos;
  const int failed = searched ? ::posix_spawnp(&pid, program.c_str(), &actions.a, &attr, argv, env.data())
                              : ::posix_spawn(&pid, program.c_str(), &actions.a, &attr, argv, env.data());
  posix_spawnattr_destroy(&attr);
  if (failed != 0) return Error::other(system_text(failed));

  Child child;
  child.pid = pid;
  // Not reaped yet, so the pid can't have been reused.
  child.pidfd = Fd(open_pidfd(pid));
  if (child.pidfd.get() >= 0) child.watch = Fd(::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (child.watch.get() < 0) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Error::other(system_text(code));
  }
  child.in = std::move(in_w);
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  return child;
}

void kill_child(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

void reap_child(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quorvella_core::assistant::host
