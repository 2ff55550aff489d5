/*
 * Reads a file, or the one byte range an HTTP "Range" value asks for, into memory and sets the
 * matching status: 206 for a part, 416 for a range that can't be met, 200 for the whole file. The
 * length is taken once from the open descriptor, and the bounds and `read_exactly` both rely on
 * it.
 */
#include "core/variants/answers.hpp"
// `read_range` apart from the other answers, so a program that only reads ranges links only it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/fd.hpp"
#include "core/variants/reading.hpp"

namespace quorvella_core::variants {

namespace fs = std::filesystem;

namespace {

using detail::unsigned_decimal;
using quorvella_base::Fd;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// `pread` may return fewer bytes than asked, so the loop goes on until `n` is 0. An early end, as
// when the file shrank after its length was read, is an error, so no half-filled body goes out.
Result<void> read_exactly(int fd, std::byte* into, std::uint64_t n, std::uint64_t at, const fs::path& path) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, static_cast<std::size_t>(n), static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return quorvella_base::IoError::from_errno(errno, "couldn't read " + path.string());
    }
    if (got == 0) return quorvella_base::IoError::from_errno(EIO, "couldn't read " + path.string() + ": it ended early");
    into += got;
    n -= static_cast<std::uint64_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return success();
}

}  // namespace

Result<Ranged> read_range(const fs::path& path, std::optional<std::string_view> range) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return quorvella_base::IoError::from_errno(errno, "couldn't open " + path.string());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return quorvella_base::IoError::from_errno(errno, "couldn't read the length of " + path.string());
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t last = length == 0 ? 0 : length - 1;

  Ranged out;
  out.total = length;
  std::string_view value = range ? trim(*range) : std::string_view{};
  constexpr std::string_view unit = "bytes=";
  // Another unit or a list of ranges falls through to the whole file with 200, since HTTP lets a
  // server ignore a Range header.
  if (range && value.starts_with(unit) && value.substr(unit.size()).find(',') == std::string_view::npos) {
    const std::string_view rest = value.substr(unit.size());
    const auto dash = rest.find('-');
    const std::string_view first = trim(rest.substr(0, dash));
    const std::string_view second = dash == std::string_view::npos ? std::string_view{} : trim(rest.substr(dash + 1));
    const auto from = unsigned_decimal<std::uint64_t>(first);
    const auto to = unsigned_decimal<std::uint64_t>(second);
    std::uint64_t start = 0, end = 0;
    bool satisfiable = true;
    if (!from) {  // the suffix form: the last n bytes
      if (!to) {
        satisfiable = false;
      } else {
        // Of 1000 bytes, "-200" gives 800 to 999 and "-5000" the whole file. "-0" puts the start
        // at 1000, which is refused below.
        start = *to >= length ? 0 : length - *to;
        end = last;
      }
    } else {
      start = *from;
      end = to ? std::min(*to, last) : last;
    }
    if (satisfiable && length > 0 && start < length && end >= start) {
      // "bytes=0-" of 10000000 bytes answers "bytes 0-4194303/10000000", from which the client can
      // tell where to go on.
      end = std::min(end, start + (range_piece - 1));
      out.body.resize(static_cast<std::size_t>(end - start + 1));
      BOOST_OUTCOME_TRY(read_exactly(file.get(), out.body.data(), out.body.size(), start, path));
      out.status = 206;
      out.content_range = fmt::format("bytes {}-{}/{}", start, end, length);
      return out;
    }
    out.status = 416;
    out.content_range = fmt::format("bytes */{}", length);
    return out;
  }
  out.body.resize(static_cast<std::size_t>(length));
  BOOST_OUTCOME_TRY(read_exactly(file.get(), out.body.data(), length, 0, path));
  out.status = 200;
  return out;
}

}  // namespace quorvella_core::variants
