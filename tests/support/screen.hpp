#pragma once
// An X server of its own: for a test that starts the whole program, and for each app_tests process.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvella_test {

// An X server of its own with one screen (1280×800 unless given "WxHxDEPTH"), ended with its owner.
class Screen {
 public:
  explicit Screen(const char* size = "1280x800x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t owner = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ended with its owner even when the owner crashes: left running, the server kept the
      // owner's output open, and ctest waited on it until the test's time limit.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != owner) ::_exit(1);
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size, "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it takes connections.
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number_ += c;
    ::close(fds[0]);
  }
  // An Xvfb doesn't always end on SIGTERM: waited on for good, one held its test process at exit
  // until ctest's limit. Its end is awaited for a while, then it is killed.
  ~Screen() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
      pollfd ended{fd, POLLIN, 0};
      while (::poll(&ended, 1, 10'000) < 0 && errno == EINTR) {
      }
      ::close(fd);
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  std::string display() const { return number_.empty() ? "" : ":" + number_; }

 private:
  pid_t pid_ = -1;
  std::string number_;
};

}  // namespace quorvella_test
