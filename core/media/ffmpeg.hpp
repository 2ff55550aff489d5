#pragma once
// The video library's side of the media module: opening the file, its first video track,
// and decoding the exact frames shown at given times.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/media/media.hpp"

namespace quorvella_core::media::ffmpeg {

// How each frame is scaled as it is decoded, in displayed pixels.
struct Scale {
  std::uint32_t largest = 0;  // fit into largest × largest, keeping the shape; 0: full size
  std::uint32_t width = 0;    // when both are set: stretched to exactly width × height
  std::uint32_t height = 0;
};

Result<Probe> probe(const std::filesystem::path& path);
Result<std::vector<Frame>> frames_at(const std::filesystem::path& path, std::span<const double> times, Scale scale);

// One picture to take: the frame shown at `seconds`, scaled as asked.
struct Shot {
  double seconds = 0;
  Scale scale;
};

// The pictures of `shots`, in order, each the frame `frames_at` gives for its time. Shots in
// time order that lie behind different key frames are shared out among up to `readers`
// readers of the file working in parallel; shots of one time share one decoded frame.
Result<std::vector<Frame>> shots(const std::filesystem::path& path, std::span<const Shot> shots, unsigned readers);

// "can't read {path} as a video: {reason}".
Error unreadable(const std::filesystem::path& path, std::string_view reason);

}  // namespace quorvella_core::media::ffmpeg
