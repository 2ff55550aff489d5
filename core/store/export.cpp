#include "core/store/export.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/store/files.hpp"
#include "core/store/pictures.hpp"

namespace quorvella_core::store {

namespace fs = std::filesystem;
using quorvella_base::IoError;

namespace {

Error missing() { return Error::rejected("This file is missing"); }

Result<void> copy_into(int from, int to, const fs::path& source, const fs::path& tmp) {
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
  const fs::path tmp = temp_beside(dest);
  int from;
  do {
    from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  } while (from < 0 && errno == EINTR);
  if (from < 0) return missing();
  Result<void> done = fill_and_rename(tmp, dest, [&](int to) { return copy_into(from, to, source, tmp); });
  ::close(from);
  return done;
}

}  // namespace quorvella_core::store
