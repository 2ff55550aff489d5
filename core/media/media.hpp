#pragma once
// What the program knows of a video file, and still frames taken out of it: the poster, the
// strip of 24 frames and single frames by number or time. Reads only; writes nothing.
// Every call blocks: run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "gen/pictures/pictures.hpp"

namespace quorvella_core::media {

struct Probe {
  std::string codec;  // four-character code of the video track, "avc1"; "" when unknown
  std::int64_t duration_ms = 0;
  std::int64_t fps_num = 0;  // frame rate as a reduced fraction
  std::int64_t fps_den = 0;
  std::uint32_t w = 0;  // as displayed, after the track's rotation
  std::uint32_t h = 0;
  bool has_audio = false;

  bool operator==(const Probe&) const = default;
};

// RGBA, 8 bits per channel, sRGB, colour premultiplied by alpha; upright as displayed.
using Frame = quorvella_gen::pictures::Rgba;

struct PosterAndStrip {
  Frame poster;  // the first frame, at most 512 × 512
  Frame strip;   // 24 tiles of 160 pixels side by side: 3840 wide
};

// Failures are `Rejected` "can't read {path} as a video: {reason}".
Result<Probe> probe(const std::filesystem::path& path);
// One frame per time (seconds), in the order given: the frame shown at that time, scaled to
// fit `largest` × `largest` (0: full size).
Result<std::vector<Frame>> frames_at(const std::filesystem::path& path, std::span<const double> times,
                                     std::uint32_t largest);
Result<PosterAndStrip> poster_and_strip(const std::filesystem::path& path, const Probe& probe);
// Frame `number` (from 0, clamped into the video) at full size.
Result<Frame> frame(const std::filesystem::path& path, const Probe& probe, std::int64_t number);

}  // namespace quorvella_core::media
