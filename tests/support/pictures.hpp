#pragma once
// Picture fixtures made in memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vips {
class VImage;
}

namespace quorvella_test {

// The image saved through libvips in the format of `suffix` (".png", ".jpg[Q=90]", ...).
std::string saved(const vips::VImage& image, const char* suffix);

// A PNG that holds only its header (no pixel data behind it): decoders read its size and fail on the
// pixels, so a refusal from the header alone shows.
std::string header_only_png(std::uint32_t width, std::uint32_t height, int bit_depth = 8, int colour_type = 6);

// The PNG grown to exactly `total` bytes by a private ancillary chunk before its end.
std::string padded_png(const std::string& png, std::size_t total);

inline std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
// The same bytes, owned.
inline std::vector<std::byte> bytes_of(std::string_view s) {
  auto b = as_bytes(s);
  return {b.begin(), b.end()};
}

}  // namespace quorvella_test
