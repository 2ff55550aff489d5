#pragma once
// Stored pictures as their codec decodes them: no colour converted, and the orientation applied
// only where asked for (the file stays as it came; what is made from it stands upright).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::store {

enum class Depth : std::uint8_t { U8, U16, F32 };

// Pixels in the codec's own layout: 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) channels
// of `depth` each, interleaved, row by row, in the machine's byte order.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  Depth depth = Depth::U8;
  std::vector<std::byte> data;

  bool operator==(const Decoded&) const = default;
};

enum class Format : std::uint8_t { Png, Jpeg, Webp };

struct Dims {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dims&) const = default;
};

// Refused from the header when the decoded picture needs more than 1 GiB.
Result<Decoded> decode(std::span<const std::byte> bytes);
// The same with the EXIF orientation applied, so the picture stands as it is shown; the depth
// and channels are the codec's, as with `decode`.
Result<Decoded> decode_upright(std::span<const std::byte> bytes);
// The picture brought into `longest` × `longest` when either side is larger: both sides are
// scaled by the same factor and rounded to the nearest pixel (at least 1), with Lanczos3 on
// premultiplied alpha. A copy when it already fits.
Result<Decoded> fit(const Decoded& picture, std::uint32_t longest);
// The side lengths `fit` gives.
Dims fitted(std::uint32_t width, std::uint32_t height, std::uint32_t longest);
// The format the codec recognises in the bytes, among the three the store names; none for
// any other format (GIF, TIFF, HEIF, ...) and for bytes that are no picture.
std::optional<Format> format_of(std::span<const std::byte> bytes);
// JPEG of quality 90 (as RGB, 8 bits), PNG as the codec writes it, WebP lossless.
Result<std::vector<std::byte>> encode(const Decoded& picture, Format format);
// Width and height from the header; no pixel is decoded.
Result<Dims> dims(std::span<const std::byte> bytes);
// The same as the picture stands: sides swapped when its orientation turns it a quarter.
Result<Dims> upright_dims(std::span<const std::byte> bytes);

}  // namespace quorvella_core::store
