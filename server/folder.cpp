/*
 * Finds the server's data folder, locks it against a second server, and reads and writes small
 * files in it. Failures come back as values, with errno turned into text before a later call can
 * change it. `kept` joins the halves: it reads first, and calls its maker and `write_whole` only
 * when the file isn't there.
 */
#include "server/folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "server/server.hpp"

namespace quorvella_server {

// A relative XDG_DATA_HOME is passed over and HOME used instead; with neither, the folder lies
// under the current directory.
std::filesystem::path default_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::filesystem::path(data) / "quorvella-server";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / "quorvella-server";
}

}  // namespace quorvella_server

namespace quorvella_server::folder {

namespace {

using quorvella_base::IoError;
using quorvella_base::outcome::success;

IoError os_error(std::string_view what, const std::filesystem::path& p) {
  return IoError::from_errno(errno, fmt::format("{} {}", what, p.string()));
}

}  // namespace

Outcome<int> lock(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return IoError::other(fmt::format("couldn't make {}: {}", dir.string(), ec.message()));
  auto file = dir / "lock";
  // The lock belongs to this open file, so closing the descriptor ends it; O_CLOEXEC keeps a
  // program started later from inheriting it.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("couldn't open", file);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool held = errno == EWOULDBLOCK;
    auto text = held ? IoError::other(fmt::format("another server is using {}", dir.string())) : os_error("couldn't lock", file);
    ::close(fd);
    return text;
  }
  return fd;
}

Outcome<void> write_whole(const std::filesystem::path& file, const std::string& text, bool secret) {
  auto temp = file;
  temp += ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return os_error("couldn't write", temp);
  std::size_t done = 0;
  // `write` may take only part of the text, so the loop goes on from `done`; a call broken off by
  // a signal is tried again.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = os_error("couldn't write", temp);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the name doesn't lead to text that never
  // reached the disk.
  if (::fsync(fd) != 0) {
    auto e = os_error("couldn't flush", temp);
    ::close(fd);
    return e;
  }
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) return os_error("couldn't rename", temp);
  return success();
}

Outcome<std::optional<std::string>> read(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return IoError::other(fmt::format("couldn't look for {}: {}", file.string(), ec.message()));
    return success(std::optional<std::string>());
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file gives empty text, not none: the insertion that found nothing marks `text`, and
  // only `in` is tested.
  if (!in || in.bad()) return IoError::other(fmt::format("couldn't read {}", file.string()));
  return success(std::optional<std::string>(text.str()));
}

Outcome<std::string> kept(const std::filesystem::path& file, bool secret, const std::function<Outcome<std::string>()>& make) {
  auto had = read(file);
  if (!had) return had.error();
  if (had.value()) return success(*had.value());
  auto made = make();
  // When the maker fails nothing is written, so a later call tries again.
  if (!made) return made;
  auto written = write_whole(file, made.value(), secret);
  if (!written) return written.error();
  return made;
}

}  // namespace quorvella_server::folder
