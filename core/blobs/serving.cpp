/*
 * Answers for a missing film file with a slice of its download's temporary file or with a small
 * one-colour PNG. `partial_range` takes the length and progress from the shared `Fetching` without
 * its mutex, then reads the slice through `read_range`. `placeholder_png` keeps the shape of the
 * sides it is given, which `picture_dims` can look up by hash. Only `read_range` reports an error;
 * the others fall back to none, an empty vector, zeros or a default colour.
 */
#include "core/blobs/serving.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "base/fd.hpp"
#include "core/db/conn.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "gen/pictures/pictures.hpp"

#ifndef QUORVELLA_INK_800
#define QUORVELLA_INK_800 ""
#endif

namespace quorvella_core::blobs {

namespace fs = std::filesystem;

namespace {

// 4,194,304 bytes, which also bounds the buffer `read_range` allocates for one partial answer.
constexpr std::uint64_t most = 4u << 20;

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text must be one number: " +12 " gives 12, while "", "-5", "1x" and a value past 64
// bits give none.
std::optional<std::uint64_t> decimal(std::string_view s) {
  s = trimmed(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::vector<std::byte>> read_range(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
  quorvella_base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return quorvella_base::IoError::from_errno(errno, "couldn't open " + path.string());
  std::vector<std::byte> out(static_cast<std::size_t>(length));
  std::uint64_t got = 0;
  // One `pread` may bring fewer bytes than asked, so it goes on from `got` until the buffer is
  // full.
  while (got < length) {
    const ssize_t n = ::pread(file.get(), out.data() + got, static_cast<std::size_t>(length - got), static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return quorvella_base::IoError::from_errno(errno, "couldn't read " + path.string());
    // Reaching the end of the file sets no errno, so EIO is given by hand.
    if (n == 0) return quorvella_base::IoError::from_errno(EIO, "couldn't read " + path.string() + ": it ended early");
    got += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::optional<Ranged> partial_range(Fetching& fetching, std::optional<std::string_view> range) {
  const std::uint64_t total = fetching.total.load(std::memory_order_acquire);
  // This also keeps `total - 1` below from wrapping around.
  if (total == 0) return std::nullopt;
  std::string_view spec = "0-";
  if (range) {
    const std::string_view t = trimmed(*range);
    // A header without "bytes=" is answered like no header at all, from the start.
    if (t.size() >= 6 && t.starts_with("bytes=")) spec = t.substr(6);
  }
  // Without a dash the whole text is the start: "bytes=500" reads from 500 on. "bytes=-500" has an
  // empty start and gets none.
  const auto dash = spec.find('-');
  const std::string_view first = spec.substr(0, dash);
  const std::string_view second = dash == std::string_view::npos ? std::string_view{} : spec.substr(dash + 1);
  auto start = decimal(first);
  if (!start) return std::nullopt;
  std::uint64_t end = total - 1;
  if (auto e = decimal(second)) end = std::min(*e, total - 1);
  if (end < *start) return std::nullopt;
  // Loaded once, so the check and the end worked out below use the same count while the download
  // goes on.
  const std::uint64_t written = fetching.written.load(std::memory_order_acquire);
  // Past this check `written` is at least 1, so `written - 1` can't wrap.
  if (*start >= written) return std::nullopt;
  // The nearest of three limits wins. With start 1000000, an open end, 3000000 bytes written and a
  // total of 50000000, they are 5194303, 49999999 and 2999999: the answer is "bytes
  // 1000000-2999999/50000000".
  const std::uint64_t last = std::min({*start + (most - 1), end, written - 1});
  auto bytes = read_range(fetching.tmp_path, *start, last - *start + 1);
  if (!bytes) return std::nullopt;
  Ranged out;
  out.body.assign(bytes.value().begin(), bytes.value().end());
  out.content_range = fmt::format("bytes {}-{}/{}", *start, last, total);
  out.total = total;
  out.status = 206;
  out.unverified = true;
  return out;
}

std::array<std::uint8_t, 3> colour_of(std::string_view text) {
  std::array<std::uint8_t, 3> rgb{0x2E, 0x2E, 0x2E};
  while (text.starts_with('#')) text.remove_prefix(1);
  // Each pair of hex digits sets its own channel. "#1A2B" gives 0x1A and 0x2B and leaves the third
  // at its default; an unreadable pair is skipped without stopping the rest.
  for (std::size_t i = 0; i < 3; ++i) {
    if (text.size() < 2 * i + 2) break;
    std::string_view pair = text.substr(2 * i, 2);
    if (pair.starts_with('+')) pair.remove_prefix(1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(pair.data(), pair.data() + pair.size(), v, 16);
    if (!pair.empty() && ec == std::errc() && end == pair.data() + pair.size()) rgb[i] = static_cast<std::uint8_t>(v);
  }
  return rgb;
}

std::array<std::uint8_t, 3> placeholder_rgb() {
  // Parsed on the first call only; the language makes this initialization thread-safe.
  static const std::array<std::uint8_t, 3> rgb = colour_of(QUORVELLA_INK_800);
  return rgb;
}

std::vector<std::byte> placeholder_png(std::uint32_t w, std::uint32_t h) {
  std::uint32_t pw = 32, ph = 32;
  if (w != 0 && h != 0 && w != h) {
    // 1920 × 1080 gives 1080 * 32 / 1920 = 18, so 32 × 18. A very long shape such as 10000 × 100
    // would round to 0 and is raised to 1. The product is 64-bit, so large sides don't overflow.
    const std::uint64_t shorter = std::max<std::uint64_t>(1, std::uint64_t{std::min(w, h)} * 32 / std::max(w, h));
    if (w > h)
      ph = static_cast<std::uint32_t>(shorter);
    else
      pw = static_cast<std::uint32_t>(shorter);
  }
  const auto rgb = placeholder_rgb();
  quorvella_gen::pictures::Rgba picture;
  picture.width = pw;
  picture.height = ph;
  picture.pixels.resize(std::size_t{pw} * ph * 4);
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    picture.pixels[i] = rgb[0];
    picture.pixels[i + 1] = rgb[1];
    picture.pixels[i + 2] = rgb[2];
    picture.pixels[i + 3] = 0xFF;
  }
  auto png = quorvella_gen::pictures::encode(picture, true);
  if (!png) return {};
  return std::move(png).value().bytes;
}

std::pair<std::uint32_t, std::uint32_t> picture_dims(const db::Conn& db, std::string_view hash) {
  std::pair<std::uint32_t, std::uint32_t> out{0, 0};
  auto r = db.read();
  auto done = r->for_each(
      "SELECT w, h FROM images WHERE hash = ?1 AND w > 0 AND h > 0 UNION ALL SELECT w, h FROM uploads WHERE sha256 = ?1 "
      "AND w > 0 AND h > 0\n             UNION ALL SELECT w, h FROM videos WHERE hash = ?1 AND w > 0 AND h > 0 LIMIT 1",
      [&](const db::Row& row) -> Result<void> {
        auto w = row.get<std::int64_t>(0);
        auto h = row.get<std::int64_t>(1);
        // A side too large for 32 bits would be cut by the cast, so such a row leaves the size
        // unknown.
        if (w && h && w.value() > 0 && h.value() > 0 && w.value() <= UINT32_MAX && h.value() <= UINT32_MAX)
          out = {static_cast<std::uint32_t>(w.value()), static_cast<std::uint32_t>(h.value())};
        return success();
      },
      hash);
  // `placeholder_png` draws (0, 0) as a square, so a failed read still gives a picture.
  if (!done) return {0, 0};
  return out;
}

}  // namespace quorvella_core::blobs
