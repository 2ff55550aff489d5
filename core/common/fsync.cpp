#include "core/common/fsync.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quorvella_core::common {

Result<void> sync(int fd) {
  // On Linux fsync is already the full sync (it also flushes the drive's write cache), so there
  // is no weaker call to fall back to when a file system refuses it.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return Error(quorvella_base::IoError::from_errno(errno, "couldn't sync the file"));
  }
  return success();
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(quorvella_base::IoError::from_errno(errno, "couldn't open " + dir.string()));
  Result<void> r = sync(fd);
  ::close(fd);
  return r;
}

}  // namespace quorvella_core::common
