/*
 * Screens a picture in a fixed order: byte count, conversion if it is HEIF, format, dimensions,
 * pixel count. `read_regular` serves files given by path, judging them by their metadata before
 * `read_at_most` loads them. Pictures that fail a check are refused with a readable message, while
 * failed opens and reads carry the I/O error.
 */
#include "core/intake/prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/intake/heic.hpp"
#include "core/store/pictures.hpp"

namespace quorvella_core::intake {

namespace {

// False when the text would run past the end, which keeps `memcmp` inside the span.
bool bytes_are(std::span<const std::byte> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

Result<void> check_purpose(std::string_view purpose) {
  if (purpose == "discussion" || purpose == "reference") return success();
  return Error::rejected("purpose must be discussion or reference");
}

// One byte over the limit, 26'214'401, gives 25 + 1 = 26, so a refused file is not reported as 25
// MB.
std::uint64_t mib_up(std::uint64_t size) { return size / 1'048'576 + (size % 1'048'576 != 0 ? 1 : 0); }

Error too_big(std::uint64_t size) {
  return Error::rejected(fmt::format("That file is {} MB; the limit is 25 MB", mib_up(size)));
}

bool is_heif(std::span<const std::byte> bytes) {
  static constexpr std::array<std::string_view, 8> brands{"heic", "heim", "heis", "heix",
                                                          "hevc", "hevx", "mif1", "msf1"};
  // The box type sits at byte 4 and the major brand at byte 8, so nothing shorter than 12 bytes
  // can match.
  if (bytes.size() < 12 || !bytes_are(bytes, 4, "ftyp")) return false;
  for (auto brand : brands) {
    if (bytes_are(bytes, 8, brand)) return true;
  }
  return false;
}

Result<std::vector<std::byte>> prepare(std::vector<std::byte> bytes) {
  if (bytes.size() > max_bytes) return too_big(bytes.size());
  if (is_heif(bytes)) {
    // The converted JPEG goes through the same format and dimension checks below.
    BOOST_OUTCOME_TRY(auto jpeg, heic_to_jpeg(bytes));
    bytes = std::move(jpeg);
  }
  if (!store::format_of(bytes)) return Error::rejected("That isn't an image we can use; use PNG, JPEG, WebP or HEIC");
  auto dims = store::dims(bytes);
  if (!dims) return Error::rejected("That file isn't an image we can read");
  const auto [w, h] = dims.value();
  // Widened to 64 bits first: 70,000 x 70,000 is 4,900,000,000, more than 32 bits can hold.
  if (std::uint64_t{w} * std::uint64_t{h} > max_pixels) {
    return Error::rejected(fmt::format("That image is {}x{}; the limit is 50 megapixels", w, h));
  }
  return bytes;
}

Result<std::vector<std::byte>> read_at_most(const std::filesystem::path& path, std::uint64_t expected,
                                            std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quorvella_base::IoError::from_errno(errno, path.string());
  std::vector<std::byte> out;
  out.reserve(static_cast<std::size_t>(std::min(expected, limit)));
  std::array<std::byte, 1 << 16> chunk{};
  while (out.size() < limit) {
    // Trims the last read: with a limit of 100,000, a full first read of 65,536 leaves 34,464 to
    // ask for.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - out.size()));
    ssize_t got = ::read(fd, chunk.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before `close`, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return quorvella_base::IoError::from_errno(code, path.string());
    }
    if (got == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return out;
}

Result<std::vector<std::byte>> read_regular(const std::filesystem::path& path, std::uint64_t limit,
                                            std::string_view not_a_file, Error (*too_big)(std::uint64_t)) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::rejected("That file can't be opened");
  // `stat` follows symbolic links, so a link is judged by its target. Refusing a named pipe here
  // also avoids an open that could block.
  if (!S_ISREG(st.st_mode)) return Error::rejected(std::string(not_a_file));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return too_big(size);
  // The extra byte lets a file that grew after `stat` come back longer than `limit`, so a caller
  // can tell it from one exactly at the limit.
  return read_at_most(path, size, limit + 1);
}

}  // namespace quorvella_core::intake
