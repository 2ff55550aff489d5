/*
 * Opens picture bytes as libvips images, wraps pixels already in memory and reads images out into
 * the caller's buffers. `open` and `wrap` first go through `start`, which sets the library up once
 * per process. Images are lazy: errors in the pixel data may surface only when `sink` pulls them
 * through `copy_area`. Opening and wrapping report failure as a result, while reading throws
 * `VError`, which `error_of` turns into one.
 */
#include "gen/pictures/vips.hpp"

#include <array>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace quorvella_gen::pictures::vips {

namespace {

// Raster formats of cameras, generators and the web. libvips can also open documents,
// vector files and scientific formats, some through outside programs; picture bytes come
// from outside, so those stay shut.
constexpr std::array<std::string_view, 6> allowed_loaders = {"jpegload", "pngload", "webpload",
                                                             "tiffload", "gifload", "heifload"};

// Compares prefixes because loader nicknames can carry a suffix for their source, as in
// `jpegload_buffer`.
bool allowed(std::string_view loader) {
  for (auto prefix : allowed_loaders)
    if (loader.starts_with(prefix)) return true;
  return false;
}

// Joins the lines of a library message with "; ", leaving out empty lines and trailing spaces, so
// that it reads as one line.
std::string trimmed_lines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out.empty() ? std::string("the picture library failed") : out;
}

struct Sink {
  std::byte* data;
  std::size_t row_bytes;  // of the output
  std::size_t pel_bytes;  // of the output
  bool add_alpha;         // RGB in, RGBA out
};

// libvips calls this for each area it has computed. The offset comes from the area itself: with
// output rows of 400 bytes, top 16 and left 0 start at byte 6400. Returning 0 lets the run go on.
int copy_area(VipsRegion* region, VipsRect* area, void* a) {
  auto* sink = static_cast<Sink*>(a);
  auto width = static_cast<std::size_t>(area->width);
  for (int y = 0; y < area->height; ++y) {
    const auto* from = reinterpret_cast<const std::byte*>(VIPS_REGION_ADDR(region, area->left, area->top + y));
    auto* to = sink->data + static_cast<std::size_t>(area->top + y) * sink->row_bytes +
               static_cast<std::size_t>(area->left) * sink->pel_bytes;
    if (!sink->add_alpha) {
      std::memcpy(to, from, sink->pel_bytes * width);
      continue;
    }
    for (std::size_t x = 0; x < width; ++x, from += 3, to += 4) {
      std::memcpy(to, from, 3);
      to[3] = std::byte{255};
    }
  }
  return 0;
}

// `copy_area` checks no bounds, so the size is tested first. `VError()` takes its text from the
// library's error buffer.
void sink(const VImage& image, Sink& into, std::size_t size) {
  if (size < into.row_bytes * static_cast<std::size_t>(image.height())) throw VError("the output buffer is too small");
  if (vips_sink_disc(image.get_image(), copy_area, &into) != 0) throw VError();
}

}  // namespace

// A failed start is kept in `failure` and returned by later calls too; it is not tried again.
Result<void> start() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("quorvella") != 0) {
      failure = "the picture library could not start: " + trimmed_lines(vips_error_buffer());
      vips_error_clear();
    }
  });
  if (!failure.empty()) return quorvella_base::ImageError{failure};
  return quorvella_base::outcome::success();
}

// The image refers to `bytes` without copying them and decodes later, so they must outlive it and
// the images made from it.
Result<VImage> open(std::span<const std::byte> bytes) {
  BOOST_OUTCOME_TRY(start());
  if (bytes.empty()) return quorvella_base::ImageError{"the picture is empty"};
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    vips_error_clear();
    return quorvella_base::ImageError{"the picture's format is not one we can read"};
  }
  // The search yields a class name, while the list holds nicknames; a refused `svgload_buffer` is
  // reported as the kind svg.
  const char* nickname = vips_nickname_find(g_type_from_name(loader));
  if (nickname == nullptr || !allowed(nickname)) {
    std::string_view name(nickname != nullptr ? nickname : loader);
    return quorvella_base::ImageError{
        fmt::format("pictures of the kind {} are not read", name.substr(0, name.find("load")))};
  }
  try {
    // Sequential access gives the rows once, from the top, so callers that need another order copy
    // to memory first.
    return VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR));
  } catch (const VError& e) {
    return error_of(e);
  }
}

std::uint64_t decoded_bytes(const VImage& image) {
  // Widened before multiplying: 40000×30000 at 4 bytes a pixel is 4,800,000,000, beyond 32 bits.
  return static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) *
         static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
}

Result<void> check_alloc(const VImage& image) {
  auto need = decoded_bytes(image);
  if (need > alloc_limit)
    return quorvella_base::ImageError{
        fmt::format("memory limit exceeded: decoding needs {} bytes, more than 1 GiB", need)};
  return quorvella_base::outcome::success();
}

// The pixels are not copied, here or by `image.copy`, which only sets the interpretation, so
// `data` must outlive the image. 2×2 RGBA at 8 bits needs 16 bytes; a larger buffer is accepted.
Result<VImage> wrap(const void* data, std::size_t size, std::uint32_t width, std::uint32_t height, int bands,
                    VipsBandFormat format, VipsInterpretation interpretation) {
  BOOST_OUTCOME_TRY(start());
  std::uint64_t need = std::uint64_t{width} * height * static_cast<std::uint64_t>(bands) * vips_format_sizeof(format);
  if (width == 0 || height == 0) return quorvella_base::ImageError{"the picture has no pixels"};
  if (size < need)
    return quorvella_base::ImageError{
        fmt::format("the picture holds {} bytes, fewer than its {}×{} pixels need", size, width, height)};
  try {
    auto image = VImage::new_from_memory(const_cast<void*>(data), size, static_cast<int>(width),
                                         static_cast<int>(height), bands, format);
    return image.copy(VImage::option()->set("interpretation", interpretation));
  } catch (const VError& e) {
    return error_of(e);
  }
}

void read_into(const VImage& image, std::span<std::byte> out) {
  Sink into{out.data(), VIPS_IMAGE_SIZEOF_LINE(image.get_image()),
            static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_PEL(image.get_image())), false};
  sink(image, into, out.size());
}

// `out` needs four bytes a pixel even for a three-band image, whose alpha is filled in with 255.
void read_rgba_into(const VImage& image, std::span<std::uint8_t> out) {
  if (image.format() != VIPS_FORMAT_UCHAR || (image.bands() != 3 && image.bands() != 4))
    throw VError("the picture is not 8-bit RGB");
  Sink into{reinterpret_cast<std::byte*>(out.data()), static_cast<std::size_t>(image.width()) * 4, 4,
            image.bands() == 3};
  sink(image, into, out.size());
}

std::string message_of(const VError& e) {
  vips_error_clear();
  return trimmed_lines(e.what());
}

quorvella_base::ImageError error_of(const VError& e) { return {message_of(e)}; }

// Takes over the caller's reference: the bytes are copied before the unref that may free them, and
// the caller must not use the blob afterwards.
std::vector<std::byte> take(VipsBlob* blob) {
  std::size_t size = 0;
  const auto* data = static_cast<const std::byte*>(vips_blob_get(blob, &size));
  std::vector<std::byte> out(data, data + size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

}  // namespace quorvella_gen::pictures::vips
