/*
 * Turns frame numbers into times and leaves the decoding to the ffmpeg layer. Rate and frame count
 * come from the caller's `Probe`. A numbered frame is asked for at its middle, half a frame from
 * either neighbour, so a small rounding error in the time can't pick the wrong one. Poster and
 * strip come from one request, and its results are told apart by position: the poster first, then
 * the tiles from left to right.
 */
#include "core/media/media.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/media/ffmpeg.hpp"
#include "core/media/frames.hpp"

namespace quorvella_core::media {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t tile_width = 160;
constexpr std::uint32_t tiles = 24;
constexpr std::uint32_t poster_side = 512;

struct Rate {
  std::int64_t num = 24;
  std::int64_t den = 1;
};

// A probe without a usable rate counts as 24 frames a second, as probing does.
Rate rate_of(const Probe& p) {
  if (p.fps_num > 0 && p.fps_den > 0) return {p.fps_num, p.fps_den};
  return {};
}

std::int64_t frame_count(const Probe& p) {
  const Rate r = rate_of(p);
  return media::frame_count(p.duration_ms, r.num, r.den);
}

// The middle of frame n, in seconds.
double middle_of(std::int64_t n, Rate r) { return (static_cast<double>(n) + 0.5) * static_cast<double>(r.den) / r.num; }

}  // namespace

Result<Probe> probe(const fs::path& path) { return ffmpeg::probe(path); }

Result<std::vector<Frame>> frames_at(const fs::path& path, std::span<const double> times, std::uint32_t largest) {
  return ffmpeg::frames_at(path, times, ffmpeg::Scale{largest, 0, 0});
}

Result<PosterAndStrip> poster_and_strip(const fs::path& path, const Probe& p) {
  Rate r = rate_of(p);
  // Must come before the tile height, which divides by the width.
  if (p.w == 0 || p.h == 0) return ffmpeg::unreadable(path, "no length or size");

  std::int64_t frames = frame_count(p);
  // Halves away from zero, in integers.
  std::uint64_t tall = (std::uint64_t{p.h} * tile_width * 2 + p.w) / (std::uint64_t{p.w} * 2);
  // 1920 × 1080 gives (345600 + 1920) / 3840 = 90 rows. A very wide picture can round to 0, so one
  // row is the least.
  auto tile_height = static_cast<std::uint32_t>(std::max<std::uint64_t>(tall, 1));

  // The poster is the first frame, the first tile's too: they share its decoding.
  std::vector<ffmpeg::Shot> wanted{{middle_of(0, r), ffmpeg::Scale{poster_side, 0, 0}}};
  // 240 frames give frames 0, 10, 20 and so on to 230. With fewer frames than tiles some repeat:
  // 10 frames start 0, 0, 0, 1.
  for (std::int64_t i = 0; i < tiles; ++i)
    wanted.push_back({middle_of(std::min(frames - 1, frames * i / tiles), r), ffmpeg::Scale{0, tile_width, tile_height}});
  // `hardware_concurrency` may return 0 when the number is not known.
  BOOST_OUTCOME_TRY(auto taken, ffmpeg::shots(path, wanted, std::max(1u, std::thread::hardware_concurrency())));
  if (taken.empty()) return ffmpeg::unreadable(path, "no poster");
  const std::span<const Frame> shots = std::span<const Frame>(taken).subspan(1);

  Frame strip;
  strip.space = quorvella_gen::pictures::ColorSpace::Srgb;
  strip.width = tile_width * tiles;
  strip.height = tile_height;
  // Zeros are transparent, so a tile with no shot stays empty.
  strip.pixels.assign(std::size_t{strip.width} * strip.height * 4, 0);
  for (std::size_t k = 0; k < shots.size() && k < tiles; ++k) {
    const Frame& shot = shots[k];
    // The copy below reads exactly 160 × `tile_height` pixels from each shot, so another size
    // can't go through.
    if (shot.width != tile_width || shot.height != tile_height) return ffmpeg::unreadable(path, "frame size mismatch");
    // Tiles lie side by side, so each is copied row by row: row y of tile 2 starts at pixel y ×
    // 3840 + 320.
    for (std::uint32_t y = 0; y < tile_height; ++y)
      std::memcpy(&strip.pixels[(std::size_t{y} * strip.width + k * tile_width) * 4],
                  &shot.pixels[std::size_t{y} * tile_width * 4], std::size_t{tile_width} * 4);
  }
  return PosterAndStrip{std::move(taken.front()), std::move(strip)};
}

Result<Frame> frame(const fs::path& path, const Probe& p, std::int64_t number) {
  // The count is at least 1, so `last` is never below 0 and the clamp's bounds stay in order.
  std::int64_t last = frame_count(p) - 1;
  const double time = middle_of(std::clamp<std::int64_t>(number, 0, last), rate_of(p));
  BOOST_OUTCOME_TRY(auto frames, ffmpeg::frames_at(path, std::span(&time, 1), ffmpeg::Scale{}));
  if (frames.empty()) return ffmpeg::unreadable(path, "no frame");
  return std::move(frames.front());
}

}  // namespace quorvella_core::media
