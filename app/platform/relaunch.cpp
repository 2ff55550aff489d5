#include "app/platform/relaunch.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace quorvella_app::platform {

namespace fs = std::filesystem;
using quorvella_base::IoError;

quorvella_core::Result<void> spawn(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string argv0 = program.string();
  argv.push_back(argv0.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec itself, so an error here means no child runs.
  const int rc = ::posix_spawn(&pid, argv0.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return IoError::from_errno(rc, "starting " + argv0);
  return quorvella_core::success();
}

quorvella_core::Result<void> relaunch_self() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return IoError::from_errno(ec.value(), "finding the running program");
  return spawn(self, {"--relaunched"});
}

}  // namespace quorvella_app::platform
