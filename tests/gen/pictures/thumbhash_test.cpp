/*
 * Compares the ThumbHash encoder and decoder with a JavaScript reference run under node, then
 * covers picture fitting and very short hashes. Generated pictures reach the reference as a file
 * of raw RGBA bytes, and its answers come back as text: a hex hash from encode, and a width, a
 * height and hex pixels from decode. The first test needs node and the reference's packages; the
 * other two run without them.
 */
#include "gen/pictures/thumbhash.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace pictures = quorvella_gen::pictures;
using pictures::Rgba;

const std::filesystem::path references = std::filesystem::path(quorvella_test::paths::source_dir) / "tests";

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Takes two digits at a time; the `i + 1` bound drops an odd last digit, so "abc" gives the one
// byte 0xab.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// A non-zero status fails the test but does not stop it, and whatever was printed is still
// returned. Trailing newlines go, so that a hash can be compared directly with the output of
// hex().
std::string reference(const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"node", (references / "gen/pictures/thumbhash_reference.mjs").string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = quorvella_test::run(cmd);
  EXPECT_EQ(r.status, 0) << "the reference did not answer; ./test.sh installs it into tests/node_modules";
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Patterned pictures: gradients, hard edges and partial alpha, in both orientations.
Rgba patterned(std::uint32_t w, std::uint32_t h, bool alpha, unsigned seed) {
  Rgba p{w, h, {}, pictures::ColorSpace::Srgb};
  unsigned state = seed;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      state = state * 1103515245u + 12345u;
      // Red climbs from 0 to 255 across the row. The divisor is held at 1 or more, or the 1x1 case
      // would divide by zero.
      p.pixels.push_back(static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u)));
      p.pixels.push_back(static_cast<std::uint8_t>((y * 7 + (state >> 16) % 40) % 256));
      p.pixels.push_back(static_cast<std::uint8_t>(x < w / 2 ? 220 : 30));
      // x + y stays below w + h, so partial alpha never reaches 255: the last pixel of 60x100 gets
      // 158 * 255 / 160 = 251.
      p.pixels.push_back(alpha ? static_cast<std::uint8_t>((x + y) * 255 / (w + h)) : 255);
    }
  return p;
}

TEST(ThumbHash, MatchesTheReferenceBothWays) {
  quorvella_test::TempDir dir;
  struct Case {
    std::uint32_t w, h;
    bool alpha;
  };
  unsigned seed = 1;
  for (Case c : {Case{100, 75, false}, Case{60, 100, true}, Case{100, 100, false}, Case{1, 1, false},
                 Case{37, 13, true}, Case{13, 37, false}, Case{100, 3, true}}) {
    Rgba picture = patterned(c.w, c.h, c.alpha, seed++);
    auto file = dir / "pixels.rgba";
    quorvella_test::write_file(file, std::string(picture.pixels.begin(), picture.pixels.end()));
    std::string want = reference({"encode", std::to_string(c.w), std::to_string(c.h), file.string()});
    auto hash = pictures::thumbhash::encode(c.w, c.h, picture.pixels);
    EXPECT_EQ(hex(hash), want) << c.w << "x" << c.h;

    std::istringstream decoded(reference({"decode", want}));
    std::uint32_t w = 0, h = 0;
    std::string rgba;
    decoded >> w >> h >> rgba;
    // Both decoders get the reference's hash, so an encoder mismatch cannot also upset the decoder
    // comparison.
    Rgba placeholder = pictures::thumbhash::decode(unhex(want));
    EXPECT_EQ(placeholder.width, w) << c.w << "x" << c.h;
    EXPECT_EQ(placeholder.height, h) << c.w << "x" << c.h;
    auto want_pixels = unhex(rgba);
    // The loop below indexes both buffers, so a size mismatch has to end the test here.
    ASSERT_EQ(placeholder.pixels.size(), want_pixels.size());
    for (std::size_t i = 0; i < want_pixels.size(); ++i)
      ASSERT_LE(std::abs(placeholder.pixels[i] - want_pixels[i]), 1) << c.w << "x" << c.h << " byte " << i;
  }
}

TEST(ThumbHash, OfAPictureHashesItFittedTo100) {
  Rgba picture = patterned(300, 200, false, 7);
  auto fitted = pictures::fit(picture, 100);
  auto hash = pictures::thumbhash_of(picture);
  ASSERT_TRUE(fitted);
  ASSERT_TRUE(hash) << hash.error().to_string();
  // 300x200 scaled to a longest side of 100 is 100x66.7, which rounds to 67 rows.
  EXPECT_EQ(hash.value(), pictures::thumbhash::encode(100, 67, fitted.value().pixels));
  EXPECT_FALSE(pictures::thumbhash_of(Rgba{}));
}

TEST(ThumbHash, ShortHashesDecodeWithoutReadingPastThem) {
  // Lengths 0 to 7, with every bit set; the pixel buffer must still agree with the reported size.
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> hash(n, 0xff);
    Rgba placeholder = pictures::thumbhash::decode(hash);
    EXPECT_EQ(placeholder.pixels.size(), std::size_t{placeholder.width} * placeholder.height * 4);
    EXPECT_LE(placeholder.width, 32u);
    EXPECT_LE(placeholder.height, 32u);
  }
}

}  // namespace
