#pragma once
// A copy of the whole program in a process of its own, as on another computer: this test binary
// started again on one of its tests, and in it a home of its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/paths.hpp"

extern char** environ;

namespace quorvella_test {

// In the copy: HOME, its data, state and cache, and its hand-over socket all under `home` (another
// copy of the program on this machine is another computer), on X.
inline void live_in(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
}

struct Copy {
  std::string filter;             // the tests it runs, as --gtest_filter takes them; none: no filter
  std::string display;            // its X display
  std::vector<std::string> vars;  // "NAME=value", over this process's own
  // Inside tests/support/keyring-session.sh: a keyring of its own, as another computer has, and
  // a process group of its own, so `end_copy` ends the session with it.
  bool own_keyring = false;
  std::filesystem::path log{};  // its standard output and error appended there; none: this one's
};

// A fresh process, not a fork: a test process holds threads of libraries (the picture library's
// workers) that a fork would take over as ghosts. Its pid, -1 when it didn't start.
inline pid_t start_copy(const Copy& copy) {
  std::vector<std::string> vars;
  auto set_here = [&](const std::string& e) {
    const std::string name = e.substr(0, e.find('=') + 1);
    if (name == "DISPLAY=") return true;
    for (const auto& v : copy.vars)
      if (v.starts_with(name)) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!set_here(*e)) vars.emplace_back(*e);
  vars.push_back("DISPLAY=" + copy.display);
  vars.insert(vars.end(), copy.vars.begin(), copy.vars.end());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + copy.filter;
  std::string sh = "/bin/sh";
  std::string script = std::string(paths::source_dir) + "/tests/support/keyring-session.sh";
  std::vector<char*> argv;
  if (copy.own_keyring) argv = {sh.data(), script.data()};
  argv.push_back(self.data());
  if (!copy.filter.empty()) argv.push_back(filter.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (copy.own_keyring) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawn_file_actions_t out;
  posix_spawn_file_actions_init(&out);
  const std::string log = copy.log.string();
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&out, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&out, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv.front(), &out, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&out);
  posix_spawnattr_destroy(&attr);
  return failed == 0 ? pid : -1;
}

// Ends a copy started with its own keyring, and everything it started, when it hasn't ended.
inline void end_copy(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGTERM);
}

}  // namespace quorvella_test
