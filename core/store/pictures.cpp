/*
 * Decodes, scales, recognises and encodes pictures with libvips, with Decoded as the plain form
 * between the steps. Decoding opens the bytes, checks the size, brings the samples to a layout
 * Decoded can describe and copies them out; fit and encode wrap a Decoded as a vips image again.
 * libvips computes pixels on demand, so an error in an early step may surface only when pixels are
 * read or saved. Those steps therefore sit inside try blocks that turn a VError into an error
 * result.
 */
#include "core/store/pictures.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "gen/pictures/vips.hpp"

namespace quorvella_core::store {

namespace {

namespace vips = quorvella_gen::pictures::vips;
using vips::VError;
using vips::VImage;

// The layouts a decoded picture can have: colour models other than grey and RGB become
// sRGB, integer samples other than 8 and 16 bits become 16, doubles become floats, and
// channels beyond the fourth are dropped.
Result<VImage> normalised(VImage image) {
  // Colour is converted before the sample format is looked at, because the conversion can change
  // that format.
  switch (image.guess_interpretation()) {
    case VIPS_INTERPRETATION_CMYK:
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABQ:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_HSV:
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
      break;
    default:
      break;
  }
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_FLOAT:
      break;
    case VIPS_FORMAT_CHAR:
    case VIPS_FORMAT_SHORT:
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
      // The cast clips and doesn't rescale: a signed -5 becomes 0, 300 stays 300, and 70000
      // becomes 65535.
      image = image.cast(VIPS_FORMAT_USHORT);
      break;
    case VIPS_FORMAT_DOUBLE:
      image = image.cast(VIPS_FORMAT_FLOAT);
      break;
    default:
      return quorvella_base::ImageError{"pictures of complex samples are not read"};
  }
  if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
  return image;
}

// Counterpart of format_of(Depth). After normalised() only three formats are left, so the default
// stands for 8-bit samples.
Depth depth_of(VipsBandFormat format) {
  switch (format) {
    case VIPS_FORMAT_USHORT:
      return Depth::U16;
    case VIPS_FORMAT_FLOAT:
      return Depth::F32;
    default:
      return Depth::U8;
  }
}

VipsBandFormat format_of(Depth depth) {
  switch (depth) {
    case Depth::U16:
      return VIPS_FORMAT_USHORT;
    case Depth::F32:
      return VIPS_FORMAT_FLOAT;
    case Depth::U8:
      break;
  }
  return VIPS_FORMAT_UCHAR;
}

// Channel counts of 1 and 2 are tagged as grey, 3 and 4 as colour. Floats get the same tags as
// 8-bit samples, which is why encode retags them once it has made them 16-bit.
Result<VImage> wrap(const Decoded& picture) {
  if (picture.channels < 1 || picture.channels > 4)
    return quorvella_base::ImageError{fmt::format("a picture of {} channels can't be encoded", picture.channels)};
  bool grey = picture.channels <= 2;
  auto interpretation = picture.depth == Depth::U16 ? (grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16)
                                                    : (grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  BOOST_OUTCOME_TRY(VImage image, vips::wrap(picture.data.data(), picture.data.size(), picture.width, picture.height,
                                             picture.channels, format_of(picture.depth), interpretation));
  return image;
}

// 8 bits per sample; floats are taken as 0 to 1.
VImage to_8bit(const VImage& image) {
  switch (image.format()) {
    case VIPS_FORMAT_USHORT:
      // With "shift" the upper byte is kept, so 65535 becomes 255; a plain cast would clip
      // everything above 255 to white.
      return image.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
    case VIPS_FORMAT_FLOAT:
      // The cast cuts off the fraction, so 0.5 is added to round: 0.5 gives 128, and 1.0 gives
      // 255.5, which ends as 255. Values outside 0 to 1 are clipped.
      return (image * 255 + 0.5).cast(VIPS_FORMAT_UCHAR);
    default:
      return image;
  }
}

// Grey becomes RGB; alpha is kept when asked for and the picture has it.
VImage to_rgb(const VImage& image, bool keep_alpha) {
  // An even number of bands means that the last one is alpha. Grey with alpha thus becomes three
  // bands, or four when alpha is kept.
  bool alpha = image.bands() == 2 || image.bands() == 4;
  VImage colour = image.extract_band(0, VImage::option()->set("n", alpha ? image.bands() - 1 : image.bands()));
  if (colour.bands() == 1) colour = VImage::bandjoin({colour, colour, colour});
  // Changes only the tag, no sample: the bands joined from grey would otherwise still pass for a
  // grey picture.
  colour = colour.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (keep_alpha && alpha) colour = colour.bandjoin(image.extract_band(image.bands() - 1));
  return colour;
}

// Much of the pipeline's work happens in read_into, so both callers keep this call inside their
// try.
Decoded read_out(const VImage& layout) {
  Decoded out;
  out.width = static_cast<std::uint32_t>(layout.width());
  out.height = static_cast<std::uint32_t>(layout.height());
  out.channels = static_cast<std::uint8_t>(layout.bands());
  out.depth = depth_of(layout.format());
  out.data.resize(vips::decoded_bytes(layout));
  vips::read_into(layout, out.data);
  return out;
}

Result<Decoded> decoded(std::span<const std::byte> bytes, bool upright) {
  BOOST_OUTCOME_TRY(VImage image, vips::open(bytes));
  // Has to stay ahead of everything that reads pixels, so that an oversized picture is refused
  // before memory is taken for it.
  BOOST_OUTCOME_TRY(vips::check_alloc(image));
  try {
    BOOST_OUTCOME_TRY(VImage layout, normalised(image));
    int orientation = vips_image_get_orientation(image.get_image());
    // Orientation 1 is already upright, so only higher values pay for the full copy in memory.
    if (upright && orientation > 1) {
      // Turning needs the whole picture, which the sequential loader reads only once, top down.
      VImage whole = layout.copy_memory();
      // Sets the value read from the opened image again, so autorot turns by it whatever the steps
      // before did to the metadata.
      whole.set(VIPS_META_ORIENTATION, orientation);
      layout = whole.autorot();
    }
    return read_out(layout);
  } catch (const VError& e) {
    return vips::error_of(e);
  }
}

}  // namespace

Result<Decoded> decode(std::span<const std::byte> bytes) { return decoded(bytes, false); }

Result<Decoded> decode_upright(std::span<const std::byte> bytes) { return decoded(bytes, true); }

Dims fitted(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  if (width <= longest && height <= longest) return {width, height};
  // The tighter side decides. For 3000 × 2000 into 1568 the scales are 0.5227 and 0.784; the
  // smaller gives 1568 × 1045. For 10000 × 2 into 1000, the height of 0.2 would round to 0 and is
  // raised to 1.
  double scale = std::min(static_cast<double>(longest) / width, static_cast<double>(longest) / height);
  auto side = [&](std::uint32_t n) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(n * scale))); };
  return {side(width), side(height)};
}

Result<Decoded> fit(const Decoded& picture, std::uint32_t longest) {
  Dims to = fitted(picture.width, picture.height, longest);
  if (to == Dims{picture.width, picture.height}) return picture;
  BOOST_OUTCOME_TRY(VImage image, wrap(picture));
  try {
    bool alpha = picture.channels == 2 || picture.channels == 4;
    // The value of full opacity at each depth. Premultiplying and its undoing must use the same
    // one, or the colours come back at the wrong strength.
    double opaque = picture.depth == Depth::U8 ? 255.0 : picture.depth == Depth::U16 ? 65535.0 : 1.0;
    // Colours are weighted by alpha while they are mixed, so the hidden colour of transparent
    // pixels doesn't bleed into the edges.
    VImage work = alpha ? image.premultiply(VImage::option()->set("max_alpha", opaque)) : image;
    // Each side has its own scale, taken from the rounded size: 1568 / 3000 across and 1045 / 2000
    // down differ slightly.
    work = work.resize(static_cast<double>(to.width) / picture.width,
                       VImage::option()
                           ->set("vscale", static_cast<double>(to.height) / picture.height)
                           ->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (alpha) work = work.unpremultiply(VImage::option()->set("max_alpha", opaque));
    // The cast below would cut fractions off, so integer depths are rounded first: 99.7 becomes
    // 100, not 99. Overshoot from the Lanczos kernel is clipped by that cast.
    if (picture.depth != Depth::F32) work = work.round(VIPS_OPERATION_ROUND_RINT);
    work = work.cast(format_of(picture.depth));
    // Rounding inside the resizer can leave a side one pixel off the size asked for.
    if (work.width() != static_cast<int>(to.width) || work.height() != static_cast<int>(to.height))
      work = work.embed(0, 0, static_cast<int>(to.width), static_cast<int>(to.height),
                        VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return read_out(work);
  } catch (const VError& e) {
    return vips::error_of(e);
  }
}

std::optional<Format> format_of(std::span<const std::byte> bytes) {
  if (bytes.empty() || vips::start().has_error()) return std::nullopt;
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    // An unknown format is an ordinary answer here; clearing the buffer keeps its message out of
    // the next libvips error.
    vips_error_clear();
    return std::nullopt;
  }
  const char* nickname = vips_nickname_find(g_type_from_name(loader));
  std::string_view name = nickname != nullptr ? nickname : "";
  // Only the start is compared, since loaders for memory carry a suffix, as in "pngload_buffer".
  if (name.starts_with("pngload")) return Format::Png;
  if (name.starts_with("jpegload")) return Format::Jpeg;
  if (name.starts_with("webpload")) return Format::Webp;
  return std::nullopt;
}

Result<std::vector<std::byte>> encode(const Decoded& picture, Format format) {
  BOOST_OUTCOME_TRY(VImage image, wrap(picture));
  try {
    switch (format) {
      case Format::Jpeg:
        // JPEG can't hold alpha, so it is dropped, not blended: transparent pixels show the colour
        // stored under them.
        return vips::take(to_rgb(to_8bit(image), false).jpegsave_buffer(VImage::option()->set("Q", 90)));
      case Format::Png:
        // PNG has no float samples, so they are spread over 16 bits, 0.5 becoming 32768. Integer
        // pictures keep their depth and channels.
        if (image.format() == VIPS_FORMAT_FLOAT)
          image = (image * 65535 + 0.5)
                      .cast(VIPS_FORMAT_USHORT)
                      .copy(VImage::option()->set("interpretation", picture.channels <= 2
                                                                        ? VIPS_INTERPRETATION_GREY16
                                                                        : VIPS_INTERPRETATION_RGB16));
        return vips::take(image.pngsave_buffer());
      case Format::Webp:
        // Lossless refers to the 8-bit samples; deeper pictures have already lost their lower bits
        // in to_8bit.
        return vips::take(to_rgb(to_8bit(image), true).webpsave_buffer(VImage::option()->set("lossless", true)));
    }
    return quorvella_base::ImageError{"unknown picture format"};
  } catch (const VError& e) {
    return vips::error_of(e);
  }
}

Result<Dims> dims(std::span<const std::byte> bytes) {
  BOOST_OUTCOME_TRY(VImage image, vips::open(bytes));
  return Dims{static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
}

// A 4000 × 3000 picture with orientation 6 answers 3000 × 4000; with orientation 3, a half turn,
// it stays 4000 × 3000.
Result<Dims> upright_dims(std::span<const std::byte> bytes) {
  BOOST_OUTCOME_TRY(VImage image, vips::open(bytes));
  Dims out{static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
  // Orientations 5 to 8 turn the picture by a quarter.
  if (vips_image_get_orientation(image.get_image()) >= 5) std::swap(out.width, out.height);
  return out;
}

}  // namespace quorvella_core::store
