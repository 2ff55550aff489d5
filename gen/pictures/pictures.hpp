#pragma once
// Picture functions shared by the whole program: bytes to upright sRGB pixels, fitting into a
// size, encoding the sizes the store keeps, ThumbHash, and the ladder of sizes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/unset.hpp"
#include "gen/error/error.hpp"

namespace quorvella_gen::pictures {

enum class ColorSpace : std::uint8_t { Unknown, Srgb };

using quorvella_base::Unset;

using Pixels = std::vector<std::uint8_t, Unset<std::uint8_t>>;

// Four 8-bit channels per pixel (R, G, B, A), row by row.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Pixels pixels;
  ColorSpace space = ColorSpace::Unknown;

  bool operator==(const Rgba&) const = default;
};

struct Encoded {
  std::vector<std::byte> bytes;
  std::string ext;  // "png" or "jpg"
};

// Decodes PNG, JPEG, WebP, TIFF, GIF or HEIC/AVIF bytes into an upright sRGB picture: the
// declared orientation is applied and an embedded ICC profile converted from. Pictures of
// more than 100,000,000 pixels are refused from their header.
Result<Rgba> decode_srgb(std::span<const std::byte> bytes);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The size `fit` gives: the longer side becomes `longest`, the shorter keeps the shape
// (halves rounded up, at least 1); unchanged when it already fits.
Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t longest);

// The picture with its longer side brought down to `longest` (Lanczos3 on premultiplied
// alpha); a copy when it already fits.
Result<Rgba> fit(const Rgba& picture, std::uint32_t longest);

// PNG (keeping alpha) or JPEG of quality 88 (dropping it).
Result<Encoded> encode(const Rgba& picture, bool png);

// The ThumbHash of the picture, fitted to 100 pixels first.
Result<std::vector<std::uint8_t>> thumbhash_of(const Rgba& picture);

// The sizes kept of a picture whose longest side is `longest`: 128, then each of 256, 512,
// 1024 and 2048 while `longest` exceeds the size before it.
std::vector<std::uint32_t> ladder(std::uint32_t longest);

// Whether any pixel has an alpha below 255.
bool has_transparency(const Rgba& picture);

}  // namespace quorvella_gen::pictures
