/*
 * Converts HEIC bytes by writing them to a temporary folder, spawning an external converter on
 * that file and polling until it exits or its time is up, then reading the JPEG back. Once the
 * converter has started, each way out kills its process group first and reaps it second, and
 * `TempFolder` deletes the files last. Which converter runs by default is a process-wide choice
 * guarded by a mutex.
 */
#include "core/intake/heic.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "core/store/files.hpp"

extern char** environ;

namespace quorvella_core::intake {

namespace fs = std::filesystem;

namespace {

constexpr const char* unreadable_heic = "Couldn't read this HEIC file; export it as JPEG";
constexpr std::chrono::milliseconds poll_every{50};

std::mutex converter_mutex;
std::optional<Converter> chosen;

// The temporary folder and everything in it go with this, whichever way the conversion ends.
struct TempFolder {
  fs::path path;
  explicit TempFolder(fs::path p) : path(std::move(p)) {}
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Result<fs::path> make_temp_folder() {
  // `mkdtemp` overwrites the six X characters in place, so the pattern has to be a writable
  // string.
  std::string pattern = (quorvella_base::temp_folder() / "quorvella-heic-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return quorvella_base::IoError::from_errno(errno, "couldn't make a conversion folder");
  return fs::path(pattern);
}

Result<void> write_plain(const fs::path& path, std::span<const std::byte> bytes) {
  // O_EXCL refuses a name that already exists, and mode 0600 gives access to the owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return quorvella_base::IoError::from_errno(errno, path.string());
  auto wrote = store::write_all(fd, bytes, path);
  ::close(fd);
  return wrote;
}

// The converter's process id, in a process group of its own so that whatever it starts can be
// killed with it; its input and outputs are /dev/null.
std::optional<pid_t> start(const Converter& with, const fs::path& in, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Group 0 asks for a new group whose id is the child's own pid, which is why `-*pid` later
  // reaches the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // `argv` takes writable character pointers, so these copies must live until the spawn returns.
  std::string program = with.program.string(), in_arg = in.string(), out_arg = out.string();
  char* argv[] = {program.data(), in_arg.data(), out_arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

// Its wait status; -1 (no normal exit) when it can't be had.
int reap(pid_t pid) {
  int status = 0;
  pid_t got;
  // Without the retry, a signal arriving during the wait would leave the child unreaped.
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? status : -1;
}

}  // namespace

// The default is worked out again on each call and never stored in `chosen`, so `set_converter`
// takes effect from the next call.
Converter converter() {
  {
    std::lock_guard lock(converter_mutex);
    if (chosen) return *chosen;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return Converter{self.parent_path() / "quorvella-heic"};
}

void set_converter(Converter c) {
  std::lock_guard lock(converter_mutex);
  chosen = std::move(c);
}

Result<std::vector<std::byte>> heic_to_jpeg(std::span<const std::byte> bytes, const Converter& with) {
  BOOST_OUTCOME_TRY(auto made, make_temp_folder());
  const TempFolder folder{std::move(made)};
  const fs::path in = folder.path / "in.heic", out = folder.path / "out.jpg";
  BOOST_OUTCOME_TRY(write_plain(in, bytes));

  auto pid = start(with, in, out);
  if (!pid) return Error::rejected(unreadable_heic);
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    // Looked at without reaping: while the finished converter is a zombie its process group id
    // can't be reused, so killing the group hits only what it started.
    siginfo_t info{};
    int rc;
    do {
      // While the converter runs, WNOHANG makes this return 0 at once with `si_pid` still 0.
      // WNOWAIT leaves the exit status in place for `reap`.
      rc = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // Saved first, because the kill and the wait may overwrite errno.
      const int code = errno;
      ::kill(-*pid, SIGKILL);
      reap(*pid);
      return quorvella_base::IoError::from_errno(code, "couldn't ask the HEIC converter whether it finished");
    }
    if (info.si_pid == *pid) {
      ::kill(-*pid, SIGKILL);
      const int status = reap(*pid);
      // Death by a signal counts as a failure just like a nonzero exit status.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::rejected(unreadable_heic);
      auto jpeg = store::read_file(out);
      if (!jpeg || jpeg.value().empty()) return Error::rejected(unreadable_heic);
      return std::move(jpeg).value();
    }
    // Tested after the exit check, so a converter that finishes during the last sleep still
    // counts. With the default limit of 20,000 ms, one still running at 19,990 ms sleeps once more
    // and is killed at about 20,040 ms.
    if (std::chrono::steady_clock::now() - began > with.limit) {
      ::kill(-*pid, SIGKILL);
      reap(*pid);
      return Error::rejected(unreadable_heic);
    }
    std::this_thread::sleep_for(poll_every);
  }
}

}  // namespace quorvella_core::intake
