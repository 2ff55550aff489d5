#pragma once
// Runs a body in a forked child, so process-wide set-up (loggers, handlers) stays out of the test.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace quorvella_test {

// The child's wait status; the body ends the child with 0 when it returns.
inline int in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// In the child: its standard output, and standard error when `errors_too`, go to `file`.
inline void output_to(const std::filesystem::path& file, bool errors_too = false) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  if (errors_too) ::dup2(fd, STDERR_FILENO);
}

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace quorvella_test
