/*
 * Encodes images through libvips and writes PNG chunks by hand, for files an encoder wouldn't
 * make. Both PNG functions build on `chunk`, which adds each length and checksum.
 */
#include "tests/support/pictures.hpp"

#include <stdexcept>

#include <vips/vips8>

namespace quorvella_test {

namespace {

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts `data` alone, while the checksum covers type and data.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}

}  // namespace

std::string saved(const vips::VImage& image, const char* suffix) {
  void* data = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(suffix, &data, &size);
  std::string out(static_cast<const char*>(data), size);
  g_free(data);
  return out;
}

std::string header_only_png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(colour_type);
  ihdr += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", std::string("\x78\x9c", 2));  // a deflate stream that ends at once
  chunk(out, "IEND", "");
  return out;
}

std::string padded_png(const std::string& png, std::size_t total) {
  // A chunk costs 12 bytes besides its data: length, type and checksum, 4 each. A 100-byte PNG
  // grown to 200 gets 88 zeros; 112 is the least it can grow to. `png` must end with its empty
  // IEND chunk.
  constexpr std::size_t iend = 12, overhead = 12;
  if (total < png.size() + overhead) throw std::invalid_argument("too small to pad");
  std::string out = png.substr(0, png.size() - iend);
  chunk(out, "prVt", std::string(total - png.size() - overhead, '\0'));
  return out + png.substr(png.size() - iend);
}

}  // namespace quorvella_test
