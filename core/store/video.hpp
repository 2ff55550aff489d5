#pragma once
// Moving a downloaded video into a film folder under its content hash, with its poster and strip.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/media/media.hpp"

namespace quorvella_core::store {

struct StoredVideo {
  std::filesystem::path path;  // "videos" / hash.mp4 in the film folder
  std::string hash;
  media::Probe probe;  // `unreadable_probe` when the video can't be read
  std::optional<std::filesystem::path> poster_path;
  std::optional<std::filesystem::path> strip_path;
  std::uint64_t bytes = 0;
  bool playable = false;  // read, and its poster and strip written

  bool operator==(const StoredVideo&) const = default;
};

// What a video that can't be read is recorded with.
media::Probe unreadable_probe();

struct VideoSizePaths {
  std::filesystem::path poster;  // "posters" / hash.webp
  std::filesystem::path strip;   // "strips" / hash.webp
};

struct VideoSizeBytes {
  std::vector<std::byte> poster;  // lossless WebP, RGBA
  std::vector<std::byte> strip;
};

// The poster and the strip encoded; writes nothing.
Result<VideoSizeBytes> video_size_bytes(const std::filesystem::path& video, const media::Probe& probe);
// Writes the poster, then the strip; the first failure ends it.
Result<VideoSizePaths> video_sizes(const std::filesystem::path& film_dir, const std::filesystem::path& video,
                                   const media::Probe& probe, const std::string& hash);

// Moves `downloaded` (on the film folder's volume) to "videos" / hash.mp4 with a rename. A video
// that can't be read, or gives no poster, stays stored and is marked unplayable.
Result<StoredVideo> store_video(const std::filesystem::path& film_dir, const std::filesystem::path& downloaded,
                                const std::string& hash, std::uint64_t bytes);

}  // namespace quorvella_core::store
