/*
 * Forks, puts a seccomp filter on the child alone and polls for its end, so the calling process
 * keeps its own getrandom.
 */
#include "tests/support/no_random.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>

namespace quorvella_test {

std::optional<int> without_random_bytes(const std::function<int()>& body, double seconds) {
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    // On getrandom the jump skips nothing and lands on the EIO return; on another call it skips
    // one instruction and lands on the allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(3);
    ::_exit(body());
  }
  int status = 0;
  const int polls = static_cast<int>(seconds * 100);
  for (int i = 0; i < polls && ::waitpid(child, &status, WNOHANG) == 0; ++i) ::usleep(10000);
  // If the loop already reaped the child, this call answers -1, not 0, and `status` keeps the
  // child's end.
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status)) return 3;
  return WEXITSTATUS(status);
}

}  // namespace quorvella_test
