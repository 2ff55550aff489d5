#include "gen/pictures/pictures.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "gen/pictures/ladder.hpp"
#include "gen/pictures/thumbhash.hpp"
#include "gen/pictures/vips.hpp"

namespace quorvella_gen::pictures {

namespace {

using vips::VError;
using vips::VImage;

constexpr std::uint64_t max_pixels = 100'000'000;

// From 8-bit sRGB with or without alpha.
Rgba read_rgba(const VImage& image) {
  Rgba out;
  out.width = static_cast<std::uint32_t>(image.width());
  out.height = static_cast<std::uint32_t>(image.height());
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  out.space = ColorSpace::Srgb;
  vips::read_rgba_into(image, out.pixels);
  return out;
}

Result<VImage> wrap(const Rgba& picture) {
  return vips::wrap(picture.pixels.data(), picture.pixels.size(), picture.width, picture.height, 4,
                    VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
}

// Any decoded layout as sRGB with 8 bits per channel, with or without alpha.
VImage to_srgb8(VImage image) {
  auto interpretation = image.guess_interpretation();
  switch (interpretation) {
    case VIPS_INTERPRETATION_sRGB:
    case VIPS_INTERPRETATION_B_W:
    case VIPS_INTERPRETATION_RGB16:
    case VIPS_INTERPRETATION_GREY16:
    case VIPS_INTERPRETATION_CMYK:
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_scRGB:
    case VIPS_INTERPRETATION_XYZ:
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
      break;
    default:
      break;
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  switch (image.bands()) {
    case 1:
      image = VImage::bandjoin({image, image, image});
      break;
    case 2: {
      auto grey = image.extract_band(0);
      image = VImage::bandjoin({grey, grey, grey, image.extract_band(1)});
      break;
    }
    case 3:
    case 4:
      break;
    default:
      image = image.extract_band(0, VImage::option()->set("n", 4));
      break;
  }
  return image;
}

std::optional<std::vector<std::uint8_t>> icc_profile(const VImage& image) {
  if (image.get_typeof(VIPS_META_ICC_NAME) != VIPS_TYPE_BLOB) return std::nullopt;
  const void* data = nullptr;
  std::size_t size = 0;
  if (vips_image_get_blob(image.get_image(), VIPS_META_ICC_NAME, &data, &size) != 0 || size == 0) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto* from = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(from, from + size);
}

int orientation_of(const VImage& image) {
  if (image.get_typeof(VIPS_META_ORIENTATION) != G_TYPE_INT) return 1;
  int value = 1;
  if (vips_image_get_int(image.get_image(), VIPS_META_ORIENTATION, &value) != 0) {
    vips_error_clear();
    return 1;
  }
  return value >= 1 && value <= 8 ? value : 1;
}

// Converts the pixels from the profile to sRGB in place. A profile that does not parse, does
// not suit RGB pixels or fails to convert leaves them as they are: that is no error.
void convert_from_profile(Rgba& picture, const std::vector<std::uint8_t>& profile) {
  auto wrapped = wrap(picture);
  if (!wrapped) return;
  try {
    VImage tagged = wrapped.value().copy();
    vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, profile.data(), profile.size());
    if (!vips_icc_is_compatible_profile(tagged.get_image(), profile.data(), profile.size())) {
      vips_error_clear();
      return;
    }
    VImage converted = tagged.icc_transform("srgb", VImage::option()
                                                        ->set("embedded", true)
                                                        ->set("intent", VIPS_INTENT_RELATIVE)
                                                        ->set("depth", 8));
    if (converted.bands() != 4 || converted.format() != VIPS_FORMAT_UCHAR || converted.width() != tagged.width() ||
        converted.height() != tagged.height())
      return;
    Pixels out(picture.pixels.size());
    vips::read_rgba_into(converted, out);
    if (out.size() >= std::size_t{picture.width} * picture.height * 4) picture.pixels = std::move(out);
  } catch (const VError&) {
    vips_error_clear();
  }
}

// `in` resampled to `to` with Lanczos3.
VImage lanczos3(const VImage& in, Size to) {
  const double hshrink = static_cast<double>(in.width()) / static_cast<double>(to.width);
  const double vshrink = static_cast<double>(in.height()) / static_cast<double>(to.height);
  auto options = [] { return VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3); };
  if (vshrink <= 8) return in.reduce(hshrink, vshrink, options());
  // libvips' vertical pass is slow for kernels this tall; the horizontal pass first, kept in
  // memory, feeds it once.
  VImage across = hshrink > 1 ? in.reduceh(hshrink, options()).copy_memory() : in;
  return across.reducev(vshrink, options());
}

// The decoded picture as 8-bit sRGB, upright and converted from its profile, still unread;
// nothing when it has alpha or its profile does not apply, which the pixel path handles.
std::optional<VImage> opaque_srgb(const VImage& image) {
  const int orientation = orientation_of(image);
  const auto profile = icc_profile(image);
  VImage rgb = to_srgb8(image);
  if (rgb.bands() != 3) return std::nullopt;
  if (orientation != 1) {
    // Turning needs the whole picture; the sequential decoder gives it once, in order.
    rgb = rgb.copy_memory();
    rgb.set(VIPS_META_ORIENTATION, orientation);
    rgb = rgb.autorot();
  }
  if (profile) {
    VImage tagged = rgb.copy();
    vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, profile->data(), profile->size());
    if (!vips_icc_is_compatible_profile(tagged.get_image(), profile->data(), profile->size())) {
      vips_error_clear();
      return std::nullopt;
    }
    rgb = tagged.icc_transform("srgb", VImage::option()
                                           ->set("embedded", true)
                                           ->set("intent", VIPS_INTENT_RELATIVE)
                                           ->set("depth", 8));
    if (rgb.bands() != 3 || rgb.format() != VIPS_FORMAT_UCHAR) return std::nullopt;
  }
  return rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

Result<Rgba> fit_to(const Rgba& picture, Size to);

// The ladder of a decoded picture: the largest size fitted from it, every other from that one,
// each encoded as `encode` does.
Result<Ladder> ladder_of(const Rgba& picture) {
  Ladder out;
  out.size = {picture.width, picture.height};
  const auto sizes = ladder(std::max(picture.width, picture.height));
  BOOST_OUTCOME_TRY(Rgba largest, fit(picture, sizes.back()));
  Rgba smallest;
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    BOOST_OUTCOME_TRY(Rgba fitted, fit(largest, *it));
    BOOST_OUTCOME_TRY(auto encoded, encode(fitted, has_transparency(fitted)));
    out.rungs.push_back({*it, {fitted.width, fitted.height}, std::move(encoded)});
    smallest = std::move(fitted);
  }
  BOOST_OUTCOME_TRY(out.thumbhash, thumbhash_of(smallest));
  return out;
}

}  // namespace

Result<Rgba> decode_srgb(std::span<const std::byte> bytes) {
  BOOST_OUTCOME_TRY(VImage image, vips::open(bytes));
  auto width = static_cast<std::uint64_t>(image.width());
  auto height = static_cast<std::uint64_t>(image.height());
  if (width * height > max_pixels) return Error::rejected(fmt::format("the picture is too large ({}×{})", width, height));
  BOOST_OUTCOME_TRY(vips::check_alloc(image));
  try {
    int orientation = orientation_of(image);
    auto profile = icc_profile(image);
    VImage rgba = to_srgb8(image);
    if (orientation != 1) {
      // Turning needs the whole picture; the sequential decoder gives it once, in order.
      rgba = rgba.copy_memory();
      rgba.set(VIPS_META_ORIENTATION, orientation);
      rgba = rgba.autorot();
    }
    Rgba out = read_rgba(rgba);
    if (profile) convert_from_profile(out, *profile);
    return out;
  } catch (const VError& e) {
    return vips::error_of(e);
  }
}

bool has_transparency(const Rgba& picture) {
  const std::uint8_t* p = picture.pixels.data();
  std::size_t n = picture.pixels.size() / 4 * 4, i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight pixels a step in four words: every alpha byte set leaves them all ones.
    constexpr std::uint64_t colour = 0x00ffffff00ffffffull;
    std::uint64_t a = ~std::uint64_t{0}, b = a, c = a, d = a;
    for (; i + 32 <= n; i += 32) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      a &= w[0] | colour;
      b &= w[1] | colour;
      c &= w[2] | colour;
      d &= w[3] | colour;
    }
    if ((a & b & c & d) != ~std::uint64_t{0}) return true;
  }
  for (i += 3; i < n; i += 4)
    if (p[i] != 255) return true;
  return false;
}

Result<Rgba> fit(const Rgba& picture, std::uint32_t longest) {
  return fit_to(picture, fitted_size(picture.width, picture.height, longest));
}

namespace {

Result<Rgba> fit_to(const Rgba& picture, Size to) {
  std::uint32_t w = picture.width, h = picture.height;
  if (to == Size{w, h}) {
    // One block copy: the vector's own copy goes byte by byte with this allocator.
    Rgba copy{w, h, Pixels(picture.pixels.size()), picture.space};
    if (!picture.pixels.empty()) std::memcpy(copy.pixels.data(), picture.pixels.data(), picture.pixels.size());
    return copy;
  }
  auto [new_w, new_h] = to;

  auto wrapped = wrap(picture);
  if (!wrapped) return Error::other("resize: " + wrapped.error().to_string());
  try {
    VImage out;
    if (has_transparency(picture)) {
      // Colour weighted by alpha, so transparent pixels lend none of theirs.
      out = lanczos3(wrapped.value().premultiply(), {new_w, new_h}).unpremultiply();
      out = (out + 0.5).cast(VIPS_FORMAT_UCHAR);
    } else {
      // Opaque stays exactly opaque: only the colour is resampled.
      out = lanczos3(wrapped.value().extract_band(0, VImage::option()->set("n", 3)), {new_w, new_h});
    }
    if (static_cast<std::uint32_t>(out.width()) != new_w || static_cast<std::uint32_t>(out.height()) != new_h)
      return Error::other(fmt::format("resize: made {}×{} instead of {}×{}", out.width(), out.height(), new_w, new_h));
    return read_rgba(out.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
  } catch (const VError& e) {
    return Error::other("resize: " + vips::message_of(e));
  }
}

}  // namespace

Result<Encoded> encode(const Rgba& picture, bool png) {
  BOOST_OUTCOME_TRY(VImage image, wrap(picture));
  try {
    if (png) return Encoded{vips::take(image.pngsave_buffer()), "png"};
    auto rgb = image.extract_band(0, VImage::option()->set("n", 3));
    return Encoded{vips::take(rgb.jpegsave_buffer(VImage::option()->set("Q", 88))), "jpg"};
  } catch (const VError& e) {
    return vips::error_of(e);
  }
}

Result<std::vector<std::uint8_t>> thumbhash_of(const Rgba& picture) {
  if (picture.width == 0 || picture.height == 0) return Error::other("thumbhash: the picture has no pixels");
  BOOST_OUTCOME_TRY(Rgba small, fit(picture, 100));
  return thumbhash::encode(small.width, small.height, small.pixels);
}

Result<Ladder> encode_ladder(std::span<const std::byte> bytes, unsigned threads) {
  BOOST_OUTCOME_TRY(VImage image, vips::open(bytes));
  auto width = static_cast<std::uint64_t>(image.width());
  auto height = static_cast<std::uint64_t>(image.height());
  if (width * height > max_pixels) return Error::rejected(fmt::format("the picture is too large ({}×{})", width, height));
  BOOST_OUTCOME_TRY(vips::check_alloc(image));
  std::optional<VImage> rgb;
  try {
    rgb = opaque_srgb(image);
    if (rgb && threads > 0) {
      // Every image made from this one carries the cap to the sinks that compute it.
      rgb = rgb->copy();
      rgb->set(VIPS_META_CONCURRENCY, static_cast<int>(std::min(threads, 1024u)));
    }
  } catch (const VError& e) {
    return vips::error_of(e);
  }
  if (!rgb) {
    BOOST_OUTCOME_TRY(Rgba picture, decode_srgb(bytes));
    return ladder_of(picture);
  }
  try {
    Ladder out;
    out.size = {static_cast<std::uint32_t>(rgb->width()), static_cast<std::uint32_t>(rgb->height())};
    const auto sizes = ladder(std::max(out.size.width, out.size.height));
    // Decoded once, straight into the largest size, kept in memory; every smaller one from it.
    const Size top = fitted_size(out.size.width, out.size.height, sizes.back());
    VImage largest = *rgb;
    if (top != out.size) largest = lanczos3(largest, top);
    largest = largest.copy_memory();
    VImage above = largest;
    for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
      const Size to = fitted_size(top.width, top.height, *it);
      above = to == top ? largest : lanczos3(largest, to).copy_memory();
      if (static_cast<std::uint32_t>(above.width()) != to.width || static_cast<std::uint32_t>(above.height()) != to.height)
        return Error::other(fmt::format("resize: made {}×{} instead of {}×{}", above.width(), above.height(), to.width,
                                        to.height));
      out.rungs.push_back({*it, to, {vips::take(above.jpegsave_buffer(VImage::option()->set("Q", 88))), "jpg"}});
    }
    BOOST_OUTCOME_TRY(out.thumbhash, thumbhash_of(read_rgba(above)));
    return out;
  } catch (const VError& e) {
    // A profile that fails as the pixels are read leaves them as they are, as decoding does.
    if (image.get_typeof(VIPS_META_ICC_NAME) == VIPS_TYPE_BLOB) {
      vips_error_clear();
      BOOST_OUTCOME_TRY(Rgba picture, decode_srgb(bytes));
      return ladder_of(picture);
    }
    return vips::error_of(e);
  }
}

std::vector<std::uint32_t> ladder(std::uint32_t longest) {
  std::vector<std::uint32_t> sizes{128};
  for (std::uint32_t size : {256u, 512u, 1024u, 2048u}) {
    if (longest <= sizes.back()) break;
    sizes.push_back(size);
  }
  return sizes;
}

}  // namespace quorvella_gen::pictures
