/*
 * Checks reading, measuring and writing pictures in memory. Known pixels are built with libvips,
 * encoded and passed through the store's decode, and the result is compared with the pixels as
 * libvips held them. Files with a header but no pixels show which answers come from the header
 * alone. The encoding tests go the other way, from hand-made pixels to bytes and back.
 */
#include "core/store/pictures.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "gen/pictures/pictures.hpp"
#include "gen/pictures/vips.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace store = quorvella_core::store;
using quorvella_test::as_bytes;
using quorvella_test::saved;
using vips::VImage;

// Makes a pattern that differs by column, row and band, so swapped sides or bands would show. The
// pixel at x 10, y 4 is 10 * 5 + 4 * 3 = 62 in the first band and 124 in the second. In 16 bits
// the values are multiplied by 257, which takes 255 to 65535; 62 becomes 15934.
VImage gradient(int w, int h, int bands, VipsBandFormat format) {
  if (quorvella_gen::pictures::vips::start().has_error()) throw std::runtime_error("libvips did not start");
  VImage x = VImage::xyz(w, h);
  VImage v = (x.extract_band(0) * 5 + x.extract_band(1) * 3);
  std::vector<VImage> all{v};
  for (int b = 1; b < bands; ++b) all.push_back(v * (b + 1));
  VImage out = VImage::bandjoin(all);
  double scale = format == VIPS_FORMAT_USHORT ? 257 : 1;
  // The tag tells the encoder what the bands mean: one or two are grey, the second being alpha,
  // and three or four are colour.
  auto interpretation = bands <= 2 ? (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                                   : (format == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
  return ((out % 256) * scale).cast(format).copy(VImage::option()->set("interpretation", interpretation));
}

std::vector<std::byte> memory_of(const VImage& image) {
  std::size_t size = 0;
  // libvips hands over a buffer that the caller must free with g_free, so the bytes are copied out
  // first.
  void* data = image.write_to_memory(&size);
  std::vector<std::byte> out(static_cast<std::byte*>(data), static_cast<std::byte*>(data) + size);
  g_free(data);
  return out;
}

TEST(StoreDecode, KeepsTheCodecsLayout) {
  struct Case {
    const char* name;
    int bands;
    VipsBandFormat format;
    store::Depth depth;
  };
  // PNG is lossless, so the decoded bytes can be compared exactly. A PNG file stores 16-bit
  // samples high byte first, while the comparison is with memory, so decode has to give the
  // machine's own order.
  for (Case c : {Case{"grey", 1, VIPS_FORMAT_UCHAR, store::Depth::U8}, Case{"grey alpha", 2, VIPS_FORMAT_UCHAR, store::Depth::U8},
                 Case{"rgb", 3, VIPS_FORMAT_UCHAR, store::Depth::U8}, Case{"rgba", 4, VIPS_FORMAT_UCHAR, store::Depth::U8},
                 Case{"rgb16", 3, VIPS_FORMAT_USHORT, store::Depth::U16}}) {
    VImage image = gradient(24, 10, c.bands, c.format);
    auto decoded = store::decode(as_bytes(saved(image, ".png")));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded.value().width, 24u) << c.name;
    EXPECT_EQ(decoded.value().height, 10u) << c.name;
    EXPECT_EQ(decoded.value().channels, c.bands) << c.name;
    EXPECT_EQ(decoded.value().depth, c.depth) << c.name;
    EXPECT_EQ(decoded.value().data, memory_of(image)) << c.name;
  }
}

TEST(StoreDecode, IgnoresOrientationAndProfile) {
  // The copy gets pixels and metadata of its own before the orientation is set.
  VImage image = gradient(64, 32, 3, VIPS_FORMAT_UCHAR).copy_memory();
  // Orientation 6 asks for a quarter turn clockwise. decode and dims must keep the stored 64 × 32,
  // while decode_srgb turns it to 32 × 64.
  image.set(VIPS_META_ORIENTATION, 6);
  std::string jpeg = saved(image, ".jpg");
  auto stored = store::decode(as_bytes(jpeg));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored.value().width, 64u);
  EXPECT_EQ(stored.value().height, 32u);
  auto upright = quorvella_gen::pictures::decode_srgb(as_bytes(jpeg));
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright.value().width, 32u);
  EXPECT_EQ(upright.value().height, 64u);

  auto size = store::dims(as_bytes(jpeg));
  ASSERT_TRUE(size);
  EXPECT_EQ(size.value(), (store::Dims{64, 32}));
}

TEST(StoreDecode, RefusesMoreThanOneGibibyteFromTheHeader) {
  // 16384 × 16384 RGBA of 16 bits is 2 GiB; the file has no pixels to decode.
  auto r = store::decode(as_bytes(quorvella_test::header_only_png(16384, 16384, 16, 6)));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().image()) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("memory limit"), std::string::npos) << r.error().to_string();

  // 8192 × 8192 RGBA of 16 bits is 512 MiB: allowed, so it fails only on the missing pixels.
  auto allowed = store::decode(as_bytes(quorvella_test::header_only_png(8192, 8192, 16, 6)));
  ASSERT_FALSE(allowed);
  // The failure must not be the limit's: npos here means that its words are absent.
  EXPECT_EQ(allowed.error().to_string().find("memory limit"), std::string::npos) << allowed.error().to_string();
}

TEST(StoreDims, ReadsTheHeaderOnly) {
  // Success on a file without pixels shows that nothing was decoded.
  auto size = store::dims(as_bytes(quorvella_test::header_only_png(10001, 10000)));
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(size.value(), (store::Dims{10001, 10000}));
  auto none = store::dims(as_bytes(std::string("plain text")));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().image());
}

TEST(StoreEncode, WritesEachFormat) {
  store::Decoded rgba16{3, 2, 4, store::Depth::U16, {}};
  // The 24 samples run from 0 to 23 * 2500 = 57500, which fits 16 bits. They are copied in as
  // bytes in the machine's order, the layout decode gives back.
  for (int i = 0; i < 3 * 2 * 4; ++i) {
    std::uint16_t v = static_cast<std::uint16_t>(i * 2500);
    rgba16.data.resize(rgba16.data.size() + 2);
    std::memcpy(rgba16.data.data() + rgba16.data.size() - 2, &v, 2);
  }
  store::Decoded grey{5, 4, 1, store::Depth::U8, std::vector<std::byte>(20, std::byte{77})};
  store::Decoded rgba8{4, 4, 4, store::Depth::U8, {}};
  // The values reach 63 * 4 = 252 without wrapping. The lowest alpha is 12: a lossless WebP may
  // drop the colour beneath an alpha of 0, which would spoil the exact comparison.
  for (int i = 0; i < 64; ++i) rgba8.data.push_back(std::byte(i * 4));

  struct Case {
    const char* name;
    // A reference is enough, as the pictures outlive the loop.
    const store::Decoded& picture;
    store::Format format;
    int channels;  // what decoding the result gives
    bool exact;    // pixels come back unchanged
  };
  // JPEG has no alpha and gives three channels, even from grey. PNG and WebP must bring back size,
  // depth and pixels unchanged.
  for (const Case& c : {Case{"jpeg from 16 bits", rgba16, store::Format::Jpeg, 3, false},
                        Case{"jpeg from grey", grey, store::Format::Jpeg, 3, false},
                        Case{"png keeps 16 bits", rgba16, store::Format::Png, 4, true},
                        Case{"png of grey", grey, store::Format::Png, 1, true},
                        Case{"webp is lossless", rgba8, store::Format::Webp, 4, true}}) {
    auto bytes = store::encode(c.picture, c.format);
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().to_string();
    auto back = store::decode(bytes.value());
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(back.value().channels, c.channels) << c.name;
    EXPECT_EQ(back.value().width, c.picture.width) << c.name;
    if (c.exact) {
      EXPECT_EQ(back.value(), c.picture) << c.name;
    }
  }
  auto grey_jpeg = store::decode(store::encode(grey, store::Format::Jpeg).value());
  ASSERT_TRUE(grey_jpeg);
  // JPEG is lossy, so the grey of 77 may move by up to 2.
  EXPECT_NEAR(double(grey_jpeg.value().data[0]), 77, 2);

  // 10 × 10 pixels of three channels need 300 bytes and only 10 are there. The encoder must refuse
  // instead of reading past the end.
  store::Decoded short_data{10, 10, 3, store::Depth::U8, std::vector<std::byte>(10)};
  auto refused = store::encode(short_data, store::Format::Png);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().image());
}

}  // namespace
