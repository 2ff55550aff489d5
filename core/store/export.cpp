#include "core/store/export.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/store/files.hpp"
#include "core/store/pictures.hpp"

namespace quorvella_core::store {

namespace fs = std::filesystem;
using quorvella_base::IoError;

namespace {

Error missing() { return Error::rejected("This file is missing"); }

Result<void> read_write(int from, int to, const fs::path& source, const fs::path& tmp) {
  std::array<std::byte, 1 << 20> buf;
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "couldn't read " + source.string());
    }
    if (n == 0) return success();
    BOOST_OUTCOME_TRY(write_all(to, std::span(buf.data(), static_cast<std::size_t>(n)), tmp));
  }
}

// Inside the kernel, without a round trip of the bytes through this process (a clone where the
// file system shares blocks); through a buffer where the file systems can't.
Result<void> copy_into(int from, int to, const fs::path& source, const fs::path& tmp) {
  constexpr std::size_t piece = std::size_t{64} << 20;
  bool any = false;
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, piece, 0);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n == 0) {
      // Some file systems answer 0 for files whose size they don't report: read those.
      struct stat st {};
      if (any || ::fstat(from, &st) != 0 || st.st_size == 0) return success();
      return read_write(from, to, source, tmp);
    }
    if (errno == EINTR) continue;
    // Both offsets moved by what was copied, so the buffer goes on from there.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP ||
        errno == EBADF || errno == EPERM || errno == ETXTBSY)
      return read_write(from, to, source, tmp);
    return IoError::from_errno(errno, "couldn't copy " + source.string() + " to " + tmp.string());
  }
}

}  // namespace

Result<void> export_png(const fs::path& source, const fs::path& dest) {
  auto bytes = read_file(source);
  if (!bytes) return missing();
  if (format_of(bytes.value()) == Format::Png) return write_atomic(dest, bytes.value());
  BOOST_OUTCOME_TRY(Decoded picture, decode_upright(bytes.value()));
  BOOST_OUTCOME_TRY(auto png, encode(picture, Format::Png));
  return write_atomic(dest, png);
}

Result<void> export_file(const fs::path& source, const fs::path& dest) {
  BOOST_OUTCOME_TRY(parent_of(dest));
  BOOST_OUTCOME_TRY(const fs::path tmp, temp_beside(dest));
  int from;
  do {
    from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  } while (from < 0 && errno == EINTR);
  if (from < 0) return missing();
  // Read once from start to end: the larger read-ahead of sequential reading.
  (void)::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
  Result<void> done = fill_and_rename(tmp, dest, [&](int to) { return copy_into(from, to, source, tmp); });
  ::close(from);
  return done;
}

}  // namespace quorvella_core::store
