/*
 * Writes the new content under a random hidden name in the target's own folder, then renames it
 * into place. Each step runs only if the one before it succeeded, and one common exit removes the
 * temporary file after a failure. Errors name the path they concern.
 */
#include "core/common/replace.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "core/common/fsync.hpp"

namespace quorvella_core::common {

namespace fs = std::filesystem;
using quorvella_base::IoError;

namespace {

// A name no other writer picks: 128 random bits.
std::string random_suffix() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  // One write may take only part of the bytes: of 10 it may accept 4, and the next turn offers the
  // other 6. Empty input succeeds without a write.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno, "couldn't write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

}  // namespace

Result<void> replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return Error::other("no folder for " + target.string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return IoError::from_errno(ec.value(), "couldn't create " + folder.string());
  const fs::path tmp = folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
  int raw;
  do {
    // O_EXCL fails on an existing name instead of opening it, so two writers never share a
    // temporary file.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return IoError::from_errno(errno, "couldn't create " + tmp.string());
  quorvella_base::Fd fd(raw);
  auto done = [&]() -> Result<void> {
    BOOST_OUTCOME_TRY(write_all(fd.get(), bytes, tmp));
    BOOST_OUTCOME_TRY(sync(fd.get()));
    // release() gives up the descriptor so that `fd` doesn't close it a second time. EINTR counts
    // as closed, because Linux has already freed the descriptor by then.
    if (::close(fd.release()) != 0 && errno != EINTR) return IoError::from_errno(errno, "couldn't close " + tmp.string());
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      return IoError::from_errno(errno, "couldn't move " + tmp.string() + " to " + target.string());
    return success();
  }();
  if (!done) ::unlink(tmp.c_str());
  return done;
}

}  // namespace quorvella_core::common
