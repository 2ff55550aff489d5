#pragma once
// libvips behind the picture functions of this library and of the core's store. Only .cpp
// files that talk to libvips include this header: it brings in vips8 and GLib.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <vips/vips8>

#include "base/errors.hpp"
#include "gen/error/error.hpp"

namespace quorvella_gen::pictures::vips {

using ::vips::VError;
using ::vips::VImage;

// The decoders' allocation limit: 1 GiB.
inline constexpr std::uint64_t alloc_limit = std::uint64_t{1} << 30;

// Starts libvips once per process (thread-safe); the error when it could not start.
Result<void> start();

// Opens picture bytes by their signature, header only, for one sequential pass. Formats
// other than PNG, JPEG, WebP, TIFF, GIF and HEIF/AVIF are refused. The bytes must outlive
// the image.
Result<VImage> open(std::span<const std::byte> bytes);

// Bytes that decoding the whole picture in its own layout takes.
std::uint64_t decoded_bytes(const VImage& image);
// The limit error when those bytes exceed 1 GiB.
Result<void> check_alloc(const VImage& image);

// An image over pixels held elsewhere (they must outlive it); fails when the buffer is
// shorter than width × height × bands × sample size.
Result<VImage> wrap(const void* data, std::size_t size, std::uint32_t width, std::uint32_t height, int bands,
                    VipsBandFormat format, VipsInterpretation interpretation);

// Computes the image into `out`, which must hold exactly its width × height pixels.
void read_into(const VImage& image, std::span<std::byte> out);
// The same for 8-bit RGB or RGBA into RGBA: RGB gets an opaque alpha on the way.
void read_rgba_into(const VImage& image, std::span<std::uint8_t> out);

// A libvips failure as the codec error, its lines joined.
quorvella_base::ImageError error_of(const VError& e);
// The text alone, for errors of other kinds.
std::string message_of(const VError& e);

// The bytes of a saver's blob, which is released.
std::vector<std::byte> take(VipsBlob* blob);

}  // namespace quorvella_gen::pictures::vips
