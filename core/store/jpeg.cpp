/*
 * Brings pictures from files or raw RGBA frames to JPEG bytes, or to Base64 text of them. Both
 * sources become a Decoded picture and meet in fitted_jpeg, which shrinks before it encodes; the
 * first error on the way is returned.
 */
#include "core/store/jpeg.hpp"

#include "base/base64.hpp"
#include "core/store/files.hpp"
#include "core/store/pictures.hpp"

namespace quorvella_core::store {

namespace {

Result<std::vector<std::byte>> fitted_jpeg(const Decoded& picture, std::uint32_t longest) {
  BOOST_OUTCOME_TRY(Decoded small, fit(picture, longest));
  return encode(small, Format::Jpeg);
}

// Works in memory: the whole file and its decoded pixels are held at once. Decoding upright
// matters because the pixels are all that is passed on, without any orientation tag.
Result<std::vector<std::byte>> jpeg_of_file(const std::filesystem::path& picture, std::uint32_t longest) {
  BOOST_OUTCOME_TRY(auto bytes, read_file(picture));
  BOOST_OUTCOME_TRY(Decoded decoded, decode_upright(bytes));
  return fitted_jpeg(decoded, longest);
}

}  // namespace

Result<std::vector<std::byte>> reference_jpeg(const std::filesystem::path& picture, std::uint32_t longest) {
  return jpeg_of_file(picture, longest);
}

Result<std::string> assistant_jpeg_b64(const std::filesystem::path& picture) {
  BOOST_OUTCOME_TRY(auto jpeg, jpeg_of_file(picture, assistant_side));
  return quorvella_base::base64(jpeg);
}

Result<std::string> assistant_jpeg_b64_rgba(const quorvella_gen::pictures::Rgba& frame) {
  std::size_t pixels = std::size_t{frame.width} * frame.height;
  // Checked before the copy, which would otherwise read past the end: a 2 × 2 frame needs 16
  // bytes. Extra bytes are ignored.
  if (frame.pixels.size() < pixels * 4)
    return quorvella_base::ImageError{"the frame holds fewer bytes than its pixels need"};
  Decoded rgb{frame.width, frame.height, 3, Depth::U8, {}};
  rgb.data.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    // Four bytes in, three out: pixel 1 is read from bytes 4 to 6 and written to bytes 3 to 5, and
    // byte 7, its alpha, is skipped.
    for (std::size_t c = 0; c < 3; ++c) rgb.data[i * 3 + c] = std::byte{frame.pixels[i * 4 + c]};
  }
  BOOST_OUTCOME_TRY(auto jpeg, fitted_jpeg(rgb, assistant_side));
  return quorvella_base::base64(jpeg);
}

Result<std::vector<std::string>> assistant_jpeg_b64_rgba(std::span<const quorvella_gen::pictures::Rgba> frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& frame : frames) {
    BOOST_OUTCOME_TRY(std::string text, assistant_jpeg_b64_rgba(frame));
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace quorvella_core::store
