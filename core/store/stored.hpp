#pragma once
// Storing a picture or an upload in a film folder under its content hash, with its thumbnail.
// The stored file keeps its bytes exactly; what is made from them stands upright.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error/error.hpp"
#include "core/store/pictures.hpp"

namespace quorvella_core::store {

struct Stored {
  std::filesystem::path path;        // "images" (or "uploads") / hash.ext in the film folder
  std::filesystem::path thumb_path;  // "thumbs" / hash.webp
  std::string hash;
  std::string ext;  // "png", "jpg", "webp"; "bin" for any other format
  std::uint32_t w = 0;  // as shown: an EXIF orientation is applied
  std::uint32_t h = 0;

  bool operator==(const Stored&) const = default;
};

// Side of the square a thumbnail fits into.
inline constexpr std::uint32_t thumb_side = 512;

// Leaves a thumbnail that exists and decodes as it is (refreshing its time); otherwise makes it
// from `picture` (fitted into 512 × 512) as lossless WebP.
Result<void> write_thumb(const std::filesystem::path& path, const Decoded& picture);

// A picture that doesn't decode fails with the codec's error.
Result<Stored> store_image(const std::filesystem::path& film_dir, std::span<const std::byte> bytes);
// A picture that doesn't decode is refused with "That file isn't an image we can read".
Result<Stored> store_upload(const std::filesystem::path& film_dir, std::span<const std::byte> bytes);

}  // namespace quorvella_core::store
