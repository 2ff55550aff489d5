/*
 * Checks decoding, shrinking and encoding with pictures that libvips builds in memory. decode_srgb
 * turns file bytes into upright RGBA pixels, fit shrinks those, encode writes them as JPEG or PNG,
 * and encode_ladder goes from file bytes to a set of sizes in one call. Its results are compared
 * with the same sizes made through the single functions, so a change in one of those can show up
 * there too. libvips must be started before an image is built: with_block sees to that itself,
 * while the ladder tests call start() first.
 */
#include "gen/pictures/pictures.hpp"
#include "gen/pictures/ladder.hpp"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "gen/pictures/vips.hpp"
#include "tests/support/pictures.hpp"

// The HEVC encoder behind the HEIC fixtures keeps one block for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

namespace pictures = quorvella_gen::pictures;
using pictures::Rgba;
using quorvella_test::as_bytes;
using quorvella_test::saved;
using vips::VImage;

struct Colour {
  int r, g, b;
};

// A picture of one colour with a block of another at (x, y).
VImage with_block(int w, int h, Colour ground, Colour block, int x, int y, int side) {
  // Thrown because gtest's ASSERT macros only work in functions that return void.
  if (pictures::vips::start().has_error()) throw std::runtime_error("libvips did not start");
  // The black image only lends its size; new_from_image fills that with the ground colour. The
  // cast brings the values to bytes, the tag marks the three bands as sRGB, and copy_memory gives
  // the drawing below pixels of its own to write to.
  VImage image = VImage::black(w, h)
                     .new_from_image({double(ground.r), double(ground.g), double(ground.b)})
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                     .copy_memory();
  // Draws into the image in place. Without `fill` only the outline of the block would appear.
  image.draw_rect({double(block.r), double(block.g), double(block.b)}, x, y, side, side,
                  VImage::option()->set("fill", true));
  return image;
}

// `profile` as the embedded ICC profile of a copy of `image`.
VImage tagged(const VImage& image, const void* profile, std::size_t size) {
  // A VImage is a counted handle to a shared image, so setting the profile without this copy would
  // change the caller's picture too. The blob is copied as well, which lets the caller free the
  // profile afterwards.
  VImage copy = image.copy();
  vips_image_set_blob_copy(copy.get_image(), VIPS_META_ICC_NAME, profile, size);
  return copy;
}

Colour pixel(const Rgba& p, std::uint32_t x, std::uint32_t y) {
  // Pixels lie row by row, four bytes each: in a picture 40 wide, (1, 1) starts at byte (1 * 40 +
  // 1) * 4 = 164. Widening y first keeps the product out of 32 bits. The position isn't checked
  // against the size.
  const auto* px = &p.pixels[(std::size_t{y} * p.width + x) * 4];
  return {px[0], px[1], px[2]};
}

// Each channel has to be within the tolerance by itself; the differences aren't added up.
bool near(Colour a, Colour b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

Rgba solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  Rgba p{w, h, {}, pictures::ColorSpace::Srgb};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) p.pixels.insert(p.pixels.end(), rgba.begin(), rgba.end());
  return p;
}

constexpr Colour red{230, 20, 20}, blue{20, 20, 230};

TEST(DecodeSrgb, TurnsEachOrientationUpright) {
  // Upright: 32 wide, 64 high, a red block at the top left. Each file stores it turned the
  // other way and declares the orientation that turns it back.
  VImage upright = with_block(32, 64, blue, red, 0, 0, 12);
  struct Case {
    int orientation;
    VipsAngle stored_turn;
  };
  // The stored turn and the one the orientation asks for add up to a full circle: 6 means 90
  // degrees clockwise, so the file is stored at 270; 8 means 270, so it is stored at 90; 3 pairs
  // 180 with 180.
  for (Case c : {Case{1, VIPS_ANGLE_D0}, Case{3, VIPS_ANGLE_D180}, Case{6, VIPS_ANGLE_D270}, Case{8, VIPS_ANGLE_D90}}) {
    VImage stored = upright.rot(c.stored_turn).copy_memory();
    stored.set(VIPS_META_ORIENTATION, c.orientation);
    std::string jpeg = saved(stored, ".jpg[Q=95]");

    auto decoded = pictures::decode_srgb(as_bytes(jpeg));
    ASSERT_TRUE(decoded) << c.orientation << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded.value().width, 32u) << c.orientation;
    EXPECT_EQ(decoded.value().height, 64u) << c.orientation;
    EXPECT_EQ(decoded.value().space, pictures::ColorSpace::Srgb);
    // The size can't tell a quarter turn from its opposite, or upright from upside down. The red
    // corner can: (4, 4) lies inside the 12-pixel block and (28, 60) in the corner across from it.
    // The wide tolerance allows for JPEG loss.
    EXPECT_TRUE(near(pixel(decoded.value(), 4, 4), red, 40)) << c.orientation;
    EXPECT_TRUE(near(pixel(decoded.value(), 28, 60), blue, 40)) << c.orientation;
  }
}

TEST(DecodeSrgb, ReadsEachFormatAsRgba) {
  VImage picture = with_block(40, 30, blue, red, 10, 10, 10);
  VImage grey = picture.colourspace(VIPS_INTERPRETATION_B_W);
  VImage with_alpha = picture.bandjoin_const({128});
  VImage deep = picture.colourspace(VIPS_INTERPRETATION_RGB16);
  struct Case {
    const char* name;
    VImage image;
    const char* suffix;
    int alpha;
  };
  // Whatever the file holds, one band, three, four or 16-bit samples, the result has four bytes
  // per pixel. Alpha is 255 where the file had none and keeps its 128 where it did.
  for (const Case& c : {Case{"png", picture, ".png", 255}, Case{"jpeg", picture, ".jpg[Q=95]", 255},
                        Case{"webp", picture, ".webp[lossless]", 255}, Case{"tiff", picture, ".tif", 255},
                        Case{"heic", picture, ".heic[Q=95]", 255}, Case{"grey png", grey, ".png", 255},
                        Case{"png with alpha", with_alpha, ".png", 128}, Case{"16-bit png", deep, ".png", 255}}) {
    auto decoded = pictures::decode_srgb(as_bytes(saved(c.image, c.suffix)));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().to_string();
    const Rgba& p = decoded.value();
    EXPECT_EQ(p.width, 40u) << c.name;
    EXPECT_EQ(p.height, 30u) << c.name;
    ASSERT_EQ(p.pixels.size(), 40u * 30 * 4) << c.name;
    EXPECT_EQ(p.pixels[3], c.alpha) << c.name;
    // The expected colour is read from the picture before it was saved. (1, 1) lies outside the
    // block, which starts at 10, so this is the ground colour.
    std::vector<double> v = c.image.getpoint(1, 1);
    // Brings 16-bit samples down to the range of bytes: 65535 / 257 = 255. A grey picture has a
    // single band, whose value is then expected in all three channels.
    double unit = c.image.format() == VIPS_FORMAT_USHORT ? 257 : 1;
    Colour want = v.size() == 1 ? Colour{int(v[0] / unit), int(v[0] / unit), int(v[0] / unit)}
                                : Colour{int(v[0] / unit), int(v[1] / unit), int(v[2] / unit)};
    EXPECT_TRUE(near(pixel(p, 1, 1), want, 12)) << c.name;
  }
}

TEST(DecodeSrgb, RefusesHugePicturesFromTheHeader) {
  // The header claims the size; there are no pixels behind it, so only a refusal made
  // before decoding gives the size text.
  auto huge = pictures::decode_srgb(as_bytes(quorvella_test::header_only_png(10001, 10000)));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), "rejected: the picture is too large (10001×10000)");

  // This size passes the check, so decoding goes on and fails for want of pixels. The kind of
  // error tells the two apart: an image error here, a rejection above.
  auto at_limit = pictures::decode_srgb(as_bytes(quorvella_test::header_only_png(10000, 10000)));
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(std::holds_alternative<quorvella_base::ImageError>(at_limit.error().payload()))
      << at_limit.error().to_string();
}

// The SVG is a well-formed drawing, not junk, and is refused with the same kind of error as the
// empty input and the plain text.
TEST(DecodeSrgb, RefusesWhatIsNoPicture) {
  for (std::string bytes : {std::string(), std::string("not a picture at all"),
                            std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>")}) {
    auto r = pictures::decode_srgb(as_bytes(bytes));
    ASSERT_FALSE(r) << bytes;
    EXPECT_TRUE(std::holds_alternative<quorvella_base::ImageError>(r.error().payload())) << r.error().to_string();
  }
}

TEST(DecodeSrgb, ConvertsFromTheEmbeddedProfile) {
  VipsBlob* p3 = VImage::profile_load("p3");
  std::size_t p3_size = 0;
  const void* p3_data = vips_blob_get(p3, &p3_size);
  // Ground and block share one colour, so the picture is flat and it doesn't matter which pixel is
  // compared.
  VImage flat = with_block(8, 8, {200, 100, 50}, {200, 100, 50}, 0, 0, 1);
  auto decoded = pictures::decode_srgb(as_bytes(saved(tagged(flat, p3_data, p3_size), ".png")));
  // p3_data points into the blob, so it can be released only once tagged() has copied the profile.
  // Doing it before the assertion frees it even if decoding failed.
  vips_area_unref(VIPS_AREA(p3));
  ASSERT_TRUE(decoded) << decoded.error().to_string();

  // Display P3 shares sRGB's curve and white; its linear primaries map to sRGB by this matrix.
  auto lin = [](double v) {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  auto enc = [](double v) {
    // The matrix can give values below 0 or above 1 for colours that sRGB can't hold, and those
    // have to be clipped before the curve is applied.
    v = std::clamp(v, 0.0, 1.0);
    return 255 * (v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
  };
  double r = lin(200), g = lin(100), b = lin(50);
  // The matrix works on linear light, so the values go through lin() first and back through enc().
  // For (200, 100, 50) the result is about (215, 93, 31). Pixels left unconverted would miss that
  // by 15 levels in red, far beyond the tolerance of 2.
  Colour want{int(std::lround(enc(1.2249 * r - 0.2247 * g))), int(std::lround(enc(-0.0420 * r + 1.0419 * g))),
              int(std::lround(enc(-0.0197 * r - 0.0786 * g + 1.0979 * b)))};
  Colour got = pixel(decoded.value(), 3, 3);
  EXPECT_TRUE(near(got, want, 2)) << got.r << "," << got.g << "," << got.b << " want " << want.r << "," << want.g
                                  << "," << want.b;
}

TEST(DecodeSrgb, BrokenProfileLeavesThePixels) {
  VImage picture = with_block(16, 16, {200, 100, 50}, {10, 200, 90}, 4, 4, 6);
  std::string junk(300, '\x07');
  auto plain = pictures::decode_srgb(as_bytes(saved(picture, ".jpg[Q=90]")));
  auto broken = pictures::decode_srgb(as_bytes(saved(tagged(picture, junk.data(), junk.size()), ".jpg[Q=90]")));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(broken) << broken.error().to_string();
  // Both files hold the same JPEG data and differ only in the profile, so the pixels have to be
  // equal, not just close.
  EXPECT_EQ(broken.value(), plain.value());
}

TEST(Fit, GivesTheExactSizes) {
  struct Case {
    std::uint32_t w, h, longest, want_w, want_h;
  };
  // The longer side becomes `longest` and the other follows, rounded to the nearest: 2000 * 1024 /
  // 3000 = 682.67 gives 683. A side never drops below 1, so 5000x1 becomes 1024x1 although the sum
  // gives 0.2. Pictures already within the limit, like 800x600, aren't enlarged.
  for (Case c : {Case{3000, 2000, 1024, 1024, 683}, Case{2000, 3000, 1024, 683, 1024}, Case{5000, 1, 1024, 1024, 1},
                 Case{1, 5000, 1024, 1, 1024}, Case{800, 600, 1024, 800, 600}, Case{1024, 1024, 1024, 1024, 1024},
                 Case{1025, 1000, 1024, 1024, 999}, Case{301, 2, 100, 100, 1}}) {
    Rgba picture = solid(c.w, c.h, {90, 160, 30, 255});
    auto fitted = pictures::fit(picture, c.longest);
    ASSERT_TRUE(fitted) << fitted.error().to_string();
    EXPECT_EQ(fitted.value().width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(fitted.value().height, c.want_h) << c.w << "x" << c.h;
    // fitted_size works from the numbers alone and has to agree with the size that fit really
    // produces.
    EXPECT_EQ(pictures::fitted_size(c.w, c.h, c.longest), (pictures::Size{c.want_w, c.want_h}));
    EXPECT_FALSE(pictures::has_transparency(fitted.value())) << "an opaque picture stays opaque";
    if (std::max(c.w, c.h) <= c.longest) {
      EXPECT_EQ(fitted.value(), picture);
    } else {
      auto mid = pixel(fitted.value(), c.want_w / 2, c.want_h / 2);
      // Resampling a single colour has to give that colour back; one level is left for rounding.
      EXPECT_TRUE(near(mid, {90, 160, 30}, 1));
    }
  }
}

TEST(Fit, TransparentPixelsLendNoColour) {
  // Left half opaque red, right half fully transparent green.
  Rgba picture = solid(200, 100, {255, 0, 0, 255});
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 100; x < 200; ++x) {
      auto* px = &picture.pixels[(std::size_t{y} * 200 + x) * 4];
      px[0] = 0;
      px[1] = 255;
      px[2] = 0;
      px[3] = 0;
    }
  auto fitted = pictures::fit(picture, 50);
  ASSERT_TRUE(fitted);
  const Rgba& out = fitted.value();
  ASSERT_EQ(out.width, 50u);
  ASSERT_EQ(out.height, 25u);
  bool saw_edge = false;
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    // A pixel that is fully transparent shows no colour, so its red and green don't matter.
    if (out.pixels[i + 3] == 0) continue;
    EXPECT_LE(out.pixels[i + 1], 2) << "green bled into pixel " << i / 4;
    EXPECT_GE(out.pixels[i], 250) << "pixel " << i / 4;
    saw_edge = saw_edge || (out.pixels[i + 3] > 0 && out.pixels[i + 3] < 255);
  }
  // Without a half-transparent pixel the colour checks would pass without having looked at a mixed
  // edge. The edge falls at 100 / 4 = 25, exactly between two output columns, so such pixels come
  // from a filter that reaches across neighbouring ones.
  EXPECT_TRUE(saw_edge);
}

TEST(Ladder, NamesTheSizes) {
  using L = std::vector<std::uint32_t>;
  // Sizes double from 128 until one covers the longest side, and stop at 2048: 129 needs 256, and
  // 4000 still ends at 2048. The list is never empty, so even a tiny picture gets one size.
  EXPECT_EQ(pictures::ladder(0), (L{128}));
  EXPECT_EQ(pictures::ladder(100), (L{128}));
  EXPECT_EQ(pictures::ladder(128), (L{128}));
  EXPECT_EQ(pictures::ladder(129), (L{128, 256}));
  EXPECT_EQ(pictures::ladder(256), (L{128, 256}));
  EXPECT_EQ(pictures::ladder(257), (L{128, 256, 512}));
  EXPECT_EQ(pictures::ladder(1024), (L{128, 256, 512, 1024}));
  EXPECT_EQ(pictures::ladder(1025), (L{128, 256, 512, 1024, 2048}));
  EXPECT_EQ(pictures::ladder(4000), (L{128, 256, 512, 1024, 2048}));
}

TEST(Encode, JpegDropsAlphaAndPngKeepsIt) {
  Rgba picture = solid(20, 10, {10, 120, 240, 100});
  // The flag chooses the format: true gives a PNG with alpha, false a JPEG, which can't store
  // alpha.
  auto jpeg = pictures::encode(picture, false);
  auto png = pictures::encode(picture, true);
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(png);
  EXPECT_EQ(jpeg.value().ext, "jpg");
  EXPECT_EQ(png.value().ext, "png");

  auto& jb = jpeg.value().bytes;
  // libvips reads from this buffer without taking a copy, so the encoded bytes have to outlive the
  // image.
  VImage from_jpeg = VImage::new_from_buffer(jb.data(), jb.size(), "");
  EXPECT_EQ(from_jpeg.bands(), 3);
  EXPECT_EQ(from_jpeg.width(), 20);

  auto decoded = pictures::decode_srgb(png.value().bytes);
  ASSERT_TRUE(decoded);
  // PNG loses nothing, so the way there and back gives equal pixels, the alpha of 100 included.
  EXPECT_EQ(decoded.value(), picture);
}

TEST(Encode, RefusesPixelsThatDoNotMatchTheSize) {
  Rgba picture = solid(20, 10, {1, 2, 3, 255});
  // One row is missing: 20 * 9 * 4 = 720 bytes where 20x10 needs 800. Trusting the stated size
  // would read past the end, so encode and fit both have to compare the two.
  picture.pixels.resize(20 * 9 * 4);
  auto r = pictures::encode(picture, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<quorvella_base::ImageError>(r.error().payload()));
  EXPECT_FALSE(pictures::fit(picture, 5));
}

}  // namespace

namespace ladder_check {

// The ladder made the long way: the whole picture decoded, the largest size fitted from it and
// every other size from that one.
std::vector<std::pair<pictures::Size, pictures::Encoded>> from_the_largest(std::span<const std::byte> bytes) {
  auto picture = pictures::decode_srgb(bytes).value();
  const auto sizes = pictures::ladder(std::max(picture.width, picture.height));
  // The sizes ascend, so the last is the largest. The smaller ones are fitted from this base and
  // not from the full picture.
  auto base = pictures::fit(picture, sizes.back()).value();
  std::vector<std::pair<pictures::Size, pictures::Encoded>> out;
  // Runs from the largest size down, which is the order in which encode_ladder lists its rungs.
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    auto fitted = pictures::fit(base, *it).value();
    // Records the size that was really made, which for a small picture is below the named one:
    // 90x60 stays 90x60 on the 128 rung. Transparency decides between PNG and JPEG for each size.
    out.emplace_back(pictures::Size{fitted.width, fitted.height},
                     pictures::encode(fitted, pictures::has_transparency(fitted)).value());
  }
  return out;
}

// The mean difference of two encoded pictures of one size, in levels over every channel.
double mean_difference(const pictures::Encoded& a, const pictures::Encoded& b) {
  auto x = pictures::decode_srgb(std::span(a.bytes)).value();
  auto y = pictures::decode_srgb(std::span(b.bytes)).value();
  EXPECT_EQ(x.pixels.size(), y.pixels.size());
  double sum = 0;
  // The sizes should match, and the check above reports it if they don't; taking the smaller one
  // keeps the loop within both buffers. Alpha counts like a colour channel.
  for (std::size_t i = 0; i < std::min(x.pixels.size(), y.pixels.size()); ++i) sum += std::abs(x.pixels[i] - y.pixels[i]);
  return sum / static_cast<double>(x.pixels.size());
}

}  // namespace ladder_check

TEST(EncodeLadder, MakesTheSizesOfFittingEachFromTheLargest) {
  if (pictures::vips::start().has_error()) GTEST_SKIP();
  auto noise = [](int w, int h, int cell) {
    // Perlin noise lies between -1 and 1, so (value + 1) * 120 gives 0 to 240, which fits a byte.
    return ((VImage::perlin(w, h, VImage::option()->set("cell_size", cell)) + 1) * 120).cast(VIPS_FORMAT_UCHAR);
  };
  auto photo = [&](int w, int h) {
    // Three cell sizes make the channels differ, so the pictures have colour and detail at several
    // scales, unlike the flat ones used above.
    return noise(w, h, 64)
        .bandjoin(noise(w, h, 31))
        .bandjoin(noise(w, h, 17))
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  };
  VImage odd = photo(2731, 1367);
  VImage turned = photo(1201, 1999).copy();
  // Orientation 6 is a quarter turn, so 1201x1999 in the file is 1999x1201 once upright.
  turned.set(VIPS_META_ORIENTATION, 6);
  VipsBlob* p3 = VImage::profile_load("p3");
  std::size_t p3_size = 0;
  const void* p3_data = vips_blob_get(p3, &p3_size);
  const std::string junk(300, '\x07');
  // The noise is cut at 128 into an alpha of either 255 or 0, which gives clear patches with hard
  // edges.
  VImage clear = photo(900, 700).bandjoin((noise(900, 700, 50) > 128).ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR));
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a JPEG of odd sizes", saved(odd, ".jpg[Q=90]")},
      {"a turned JPEG", saved(turned, ".jpg[Q=90]")},
      {"a PNG in Display P3", saved(tagged(photo(1500, 1000), p3_data, p3_size), ".png")},
      {"a JPEG with a broken profile", saved(tagged(photo(700, 500), junk.data(), junk.size()), ".jpg[Q=90]")},
      {"a PNG with clear parts", saved(clear, ".png")},
      {"a small PNG", saved(photo(90, 60), ".png")},
  };
  vips_area_unref(VIPS_AREA(p3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = pictures::encode_ladder(as_bytes(c.bytes));
    ASSERT_TRUE(made) << made.error().to_string();
    const auto expected = ladder_check::from_the_largest(as_bytes(c.bytes));
    const auto upright = pictures::decode_srgb(as_bytes(c.bytes)).value();
    // The reported size is that of the whole upright picture, not of the largest rung, which stops
    // at 2048.
    EXPECT_EQ(made.value().size, (pictures::Size{upright.width, upright.height}));
    ASSERT_EQ(made.value().rungs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& rung = made.value().rungs[i];
      // Rungs run from large to small but ladder() from small to large, so the index is mirrored:
      // with five sizes, rung 0 pairs with entry 4.
      EXPECT_EQ(rung.longest, pictures::ladder(std::max(upright.width, upright.height))[expected.size() - 1 - i]);
      EXPECT_EQ(rung.size, expected[i].first) << rung.longest;
      EXPECT_EQ(rung.encoded.ext, expected[i].second.ext) << rung.longest;
      // Sizes and formats must match exactly, while pixels may differ by one level on average, as
      // the two ways needn't round alike.
      EXPECT_LE(ladder_check::mean_difference(rung.encoded, expected[i].second), 1.0) << rung.longest;
    }
    auto smallest = pictures::decode_srgb(std::span(expected.back().second.bytes)).value();
    // Only the length of the hash is compared, since its bytes depend on pixels that may differ
    // slightly.
    EXPECT_EQ(made.value().thumbhash.size(), pictures::thumbhash_of(smallest).value().size());
  }
}

TEST(EncodeLadder, ACapOnThreadsMakesTheSameBytes) {
  if (pictures::vips::start().has_error()) GTEST_SKIP();
  // The noise spans 28 to 228 and fills one band; the other two are flat at 40 and 200.
  VImage turned = (VImage::perlin(1500, 900, VImage::option()->set("cell_size", 40)) * 100 + 128)
                      .cast(VIPS_FORMAT_UCHAR)
                      .bandjoin({VImage::black(1500, 900) + 40, VImage::black(1500, 900) + 200})
                      .cast(VIPS_FORMAT_UCHAR)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  turned.set(VIPS_META_ORIENTATION, 6);
  const std::string bytes = saved(turned, ".jpg[Q=90]");
  auto own = pictures::encode_ladder(as_bytes(bytes));
  // The second argument caps the threads at one; the call above leaves the number to the function.
  auto capped = pictures::encode_ladder(as_bytes(bytes), 1);
  ASSERT_TRUE(own) << own.error().to_string();
  ASSERT_TRUE(capped) << capped.error().to_string();
  // Stored as 1500x900 with a quarter turn, so the upright size has its sides swapped.
  EXPECT_EQ(capped.value().size, (pictures::Size{900, 1500}));
  EXPECT_EQ(capped.value().size, own.value().size);
  EXPECT_EQ(capped.value().thumbhash, own.value().thumbhash);
  ASSERT_EQ(capped.value().rungs.size(), own.value().rungs.size());
  // Exact bytes, unlike the test above: both runs take the same path, and the number of threads
  // must not show in the output.
  for (std::size_t i = 0; i < own.value().rungs.size(); ++i)
    EXPECT_EQ(capped.value().rungs[i].encoded.bytes, own.value().rungs[i].encoded.bytes) << i;
}

// Bytes that decode_srgb refuses have to come back as an error here too, not as an empty ladder.
TEST(EncodeLadder, RefusesWhatDecodingRefuses) {
  const std::string text = "not a picture at all";
  EXPECT_FALSE(pictures::encode_ladder(as_bytes(text)));
}
