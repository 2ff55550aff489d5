/*
 * Follows a picture through the store: kept under the hash of its bytes, given a thumbnail, and
 * later turned into a reference, an assistant's JPEG or an export. The tests store small generated
 * pictures in a temporary folder, then read the files back and decode them. Storing the same bytes
 * again shows what is reused and what is repaired. A turned photo goes through each of the derived
 * forms, since the stored bytes and the upright pixels differ there.
 */
#include "core/store/stored.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "core/store/export.hpp"
#include "core/store/hash.hpp"
#include "core/store/jpeg.hpp"
#include "gen/pictures/vips.hpp"
#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_dir.hpp"

#include <openssl/evp.h>

namespace {

namespace fs = std::filesystem;
namespace store = quorvella_core::store;
using quorvella_test::as_bytes;
using quorvella_test::read_file;
using quorvella_test::saved;
using vips::VImage;

// Each band is 90, the alpha too when there are four bands.
VImage flat(int w, int h, int bands = 3) {
  if (quorvella_gen::pictures::vips::start().has_error()) throw std::runtime_error("libvips did not start");
  std::vector<double> grey(static_cast<std::size_t>(bands), 90);
  return VImage::black(w, h).new_from_image(grey).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// Grey with a red block in the top left corner of the stored pixels.
VImage marked(int w, int h) {
  // The block covers a quarter of the width and of the height: 400 × 200 in a 1600 × 800 picture.
  VImage red = VImage::black(w / 4, h / 4).new_from_image({255, 0, 0}).cast(VIPS_FORMAT_UCHAR);
  return flat(w, h).insert(red, 0, 0).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The colour near a corner of a decoded 8-bit picture: is it red?
bool red_at(const store::Decoded& p, double fx, double fy) {
  // fx and fy are fractions from 0 to 1. Scaling by the width less one keeps the pixel inside:
  // 0.95 of an 800 wide picture is column 759.
  auto x = static_cast<std::size_t>(fx * (p.width - 1));
  auto y = static_cast<std::size_t>(fy * (p.height - 1));
  const std::byte* px = p.data.data() + (y * p.width + x) * p.channels;
  // The bounds leave room for JPEG's losses, while the background of 90 fails both.
  return std::to_integer<int>(px[0]) > 200 && std::to_integer<int>(px[1]) < 60;
}

// Throws on failure, as a helper that returns a value can't use gtest's ASSERT macros.
store::Decoded decoded_file(const fs::path& path) {
  std::string bytes = read_file(path);
  auto d = store::decode(as_bytes(bytes));
  if (!d) throw std::runtime_error(path.string() + ": " + d.error().to_string());
  return std::move(d).value();
}

struct timespec mtime_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

TEST(StoreImage, TheSameBytesTwiceAreWrittenOnceAndRefreshed) {
  quorvella_test::TempDir dir;
  std::string png = saved(flat(40, 30), ".png");
  auto first = store::store_image(dir.path(), as_bytes(png));
  ASSERT_TRUE(first) << first.error().to_string();
  const store::Stored& s = first.value();
  // The name comes from the bytes alone, so storing them again leads to the same path.
  EXPECT_EQ(s.path, dir / "images" / (store::hash(png) + ".png"));
  EXPECT_EQ(s.thumb_path, dir / "thumbs" / (store::hash(png) + ".webp"));
  EXPECT_EQ(s.ext, "png");
  EXPECT_EQ(read_file(s.path), png);

  struct stat before {};
  ::stat(s.path.c_str(), &before);
  // Both files are aged, so the second call's refresh can be seen on each.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, s.path.c_str(), old, 0);
  ::utimensat(AT_FDCWD, s.thumb_path.c_str(), old, 0);
  std::string thumb = read_file(s.thumb_path);

  auto second = store::store_image(dir.path(), as_bytes(png));
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), s);
  struct stat after {};
  ::stat(s.path.c_str(), &after);
  // The same inode shows that the file wasn't replaced by a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GT(mtime_of(s.path).tv_sec, 1000000000);
  EXPECT_GT(mtime_of(s.thumb_path).tv_sec, 1000000000);
  EXPECT_EQ(read_file(s.thumb_path), thumb);
}

TEST(StoreImage, DamagedCopiesAreWrittenAgain) {
  quorvella_test::TempDir dir;
  std::string png = saved(flat(40, 30), ".png");
  auto first = store::store_image(dir.path(), as_bytes(png));
  ASSERT_TRUE(first);
  // The names still carry the right hash, so the damage can be found only by looking at the
  // contents. The picture is restored from the bytes given, the thumbnail made again from its
  // pixels.
  quorvella_test::write_file(first.value().path, "garbage");
  quorvella_test::write_file(first.value().thumb_path, "garbage");
  quorvella_test::LogCapture log;
  ASSERT_TRUE(store::store_image(dir.path(), as_bytes(png)));
  EXPECT_EQ(read_file(first.value().path), png);
  // A 40 × 30 picture already fits, so its thumbnail isn't enlarged.
  EXPECT_EQ(decoded_file(first.value().thumb_path).width, 40u);
  EXPECT_EQ(log.count(first.value().path.string() + " was damaged; writing it again"), 1);
  EXPECT_EQ(log.count(first.value().thumb_path.string() + " was damaged; making it again"), 1);
}

TEST(StoreImage, TheExtensionFollowsTheBytes) {
  quorvella_test::TempDir dir;
  struct Case {
    const char* suffix;
    const char* ext;
  };
  // A GIF is still stored and gets its thumbnail, but under the extension "bin".
  for (Case c : {Case{".png", "png"}, Case{".jpg", "jpg"}, Case{".webp", "webp"}, Case{".gif", "bin"}}) {
    std::string bytes = saved(flat(20, 10), c.suffix);
    auto stored = store::store_image(dir.path(), as_bytes(bytes));
    ASSERT_TRUE(stored) << c.suffix << ": " << stored.error().to_string();
    EXPECT_EQ(stored.value().ext, c.ext);
    EXPECT_EQ(stored.value().path.filename(), store::hash(bytes) + "." + c.ext);
    EXPECT_EQ(read_file(stored.value().path), bytes);
  }
}

TEST(StoreImage, BytesThatAreNoPictureFail) {
  quorvella_test::TempDir dir;
  // The PNG signature is right and no valid chunk follows, so telling the format succeeds and
  // decoding fails.
  std::string broken = "\x89PNG\r\n\x1a\n but nothing after";
  auto image = store::store_image(dir.path(), as_bytes(broken));
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().image()) << image.error().debug();
  auto upload = store::store_upload(dir.path(), as_bytes(broken));
  ASSERT_FALSE(upload);
  // The upload turns the decoder's error into a refusal with words for the user; store_image
  // passes the image error on.
  EXPECT_EQ(upload.error().kind(), quorvella_core::Error::Kind::Rejected);
  EXPECT_EQ(*upload.error().text(), "That file isn't an image we can read");
  // Neither folder exists, so the bytes must be decoded before anything is made on disk.
  EXPECT_FALSE(fs::exists(dir / "images"));
  EXPECT_FALSE(fs::exists(dir / "uploads"));
}

TEST(StoreUpload, SharesTheThumbnailOfThePicture) {
  quorvella_test::TempDir dir;
  std::string jpeg = saved(flat(30, 20), ".jpg");
  auto upload = store::store_upload(dir.path(), as_bytes(jpeg));
  auto image = store::store_image(dir.path(), as_bytes(jpeg));
  ASSERT_TRUE(upload && image);
  EXPECT_EQ(upload.value().path, dir / "uploads" / (store::hash(jpeg) + ".jpg"));
  // The two files live in different folders, but the thumbnail's name depends on the bytes alone.
  EXPECT_EQ(upload.value().thumb_path, image.value().thumb_path);
}

TEST(WriteThumb, FitsInto512) {
  quorvella_test::TempDir dir;
  struct Case {
    int w, h;
    std::uint32_t tw, th;
  };
  // The longer side comes down to 512 and the other is rounded: 1000 × 3 gives 3 * 0.512 = 1.5, so
  // 2, and 300 × 1025 gives 300 * 512 / 1025 = 149.9, so 150. A side of exactly 512 stays.
  for (Case c : {Case{512, 300, 512, 300}, Case{2000, 1000, 512, 256}, Case{1000, 3, 512, 2}, Case{300, 1025, 150, 512}}) {
    auto stored = store::store_image(dir.path(), as_bytes(saved(flat(c.w, c.h), ".png")));
    ASSERT_TRUE(stored) << stored.error().to_string();
    auto thumb = decoded_file(stored.value().thumb_path);
    EXPECT_EQ(thumb.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(thumb.height, c.th) << c.w << "x" << c.h;
  }
}

std::vector<std::byte> unbase64(const std::string& text) {
  // Four characters carry three bytes. EVP_DecodeBlock counts the padding as bytes too, so one is
  // taken off for each "=": "TWE=" gives 3, cut to the 2 bytes of "Ma".
  std::vector<std::byte> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// A photo whose EXIF orientation asks for a quarter turn clockwise: the stored file keeps its bytes,
// and everything made from its pixels stands upright, with the red corner at the top right.
TEST(StoreImage, WhatIsMadeFromATurnedPhotoStandsUpright) {
  quorvella_test::TempDir dir;
  VImage photo = marked(1600, 800).copy_memory();
  photo.set(VIPS_META_ORIENTATION, 6);
  std::string jpeg = saved(photo, ".jpg");

  auto stored = store::store_image(dir.path(), as_bytes(jpeg));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(read_file(stored.value().path), jpeg);
  // The size reported is the upright one, 800 × 1600, although the file holds 1600 × 800.
  EXPECT_EQ(stored.value().w, 800u);
  EXPECT_EQ(stored.value().h, 1600u);

  auto upright = [](const store::Decoded& p, std::uint32_t w, std::uint32_t h, const char* what) {
    EXPECT_EQ(p.width, w) << what;
    EXPECT_EQ(p.height, h) << what;
    // A clockwise quarter turn takes the top left corner to the top right. The check of the left
    // corner catches a picture that was resized but not turned.
    EXPECT_TRUE(red_at(p, 0.95, 0.05)) << what;
    EXPECT_FALSE(red_at(p, 0.05, 0.05)) << what;
  };
  // The height comes down from 1600 to 512, a factor of 0.32, which makes the width 256.
  upright(decoded_file(stored.value().thumb_path), 256, 512, "thumbnail");

  auto reference = store::reference_jpeg(stored.value().path, 400);
  ASSERT_TRUE(reference);
  upright(store::decode(reference.value()).value(), 200, 400, "reference");

  // The folder "out" doesn't exist yet, so the export has to make it.
  ASSERT_TRUE(store::export_png(stored.value().path, dir / "out" / "photo.png"));
  upright(decoded_file(dir / "out" / "photo.png"), 800, 1600, "export");

  auto b64 = store::assistant_jpeg_b64(stored.value().path);
  ASSERT_TRUE(b64);
  // The assistant's limit is 1568 on the longer side, so the width is half of that, 784.
  upright(store::decode(unbase64(b64.value())).value(), 784, 1568, "assistant");
}

TEST(AssistantJpeg, FramesDropAlphaAndFit) {
  quorvella_gen::pictures::Rgba frame{2000, 100, {}, quorvella_gen::pictures::ColorSpace::Srgb};
  // The alpha is 200 as well, so the frame isn't opaque, and the JPEG must still have three
  // channels.
  frame.pixels.assign(std::size_t{2000} * 100 * 4, 200);
  auto texts = store::assistant_jpeg_b64_rgba(std::span(&frame, 1));
  ASSERT_TRUE(texts) << texts.error().to_string();
  ASSERT_EQ(texts.value().size(), 1u);
  auto jpeg = store::decode(unbase64(texts.value()[0]));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg.value().width, 1568u);
  // 1568 / 2000 = 0.784, and 100 * 0.784 = 78.4 is rounded to 78.
  EXPECT_EQ(jpeg.value().height, 78u);
  EXPECT_EQ(jpeg.value().channels, 3);

  // This frame needs 10 * 10 * 4 = 400 bytes and has 10. It comes after a good one: a single bad
  // frame fails the whole call.
  quorvella_gen::pictures::Rgba short_one{10, 10, {}, quorvella_gen::pictures::ColorSpace::Srgb};
  short_one.pixels.assign(10, 0);
  std::vector<quorvella_gen::pictures::Rgba> frames{frame, short_one};
  EXPECT_FALSE(store::assistant_jpeg_b64_rgba(frames));
}

TEST(ExportPng, CopiesAPngAndConvertsTheRest) {
  quorvella_test::TempDir dir;
  std::string png = saved(flat(30, 20, 4), ".png");
  std::string webp = saved(flat(30, 20), ".webp");
  quorvella_test::write_file(dir / "a.png", png);
  quorvella_test::write_file(dir / "b.webp", webp);
  ASSERT_TRUE(store::export_png(dir / "a.png", dir / "out" / "a.png"));
  // A PNG is passed on byte for byte, not encoded again.
  EXPECT_EQ(read_file(dir / "out" / "a.png"), png);
  ASSERT_TRUE(store::export_png(dir / "b.webp", dir / "out" / "b.png"));
  std::string out = read_file(dir / "out" / "b.png");
  EXPECT_EQ(store::format_of(as_bytes(out)), store::Format::Png);
  // Both sides are decoded from files, so losses from making the WebP don't matter; the conversion
  // itself must add none.
  EXPECT_EQ(store::decode(as_bytes(out)).value(), store::decode(as_bytes(webp)).value());

  auto missing = store::export_png(dir / "gone.png", dir / "out" / "c.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(), "This file is missing");
}

TEST(ExportFile, CopiesBytesThroughATemporaryFile) {
  quorvella_test::TempDir dir;
  // The 11 bytes over 3 MiB leave a last piece that doesn't fill a buffer of even size.
  std::string bytes((std::size_t{3} << 20) + 11, 'v');
  quorvella_test::write_file(dir / "v.mp4", bytes);
  fs::create_directories(dir / "out");
  quorvella_test::write_file(dir / "out" / "v.mp4", "old");
  ASSERT_TRUE(store::export_file(dir / "v.mp4", dir / "out" / "v.mp4"));
  EXPECT_EQ(read_file(dir / "out" / "v.mp4"), bytes);
  // The old file was replaced and no temporary one remains beside it.
  EXPECT_EQ(quorvella_test::names_in(dir / "out"), std::vector<std::string>{"v.mp4"});

  auto missing = store::export_file(dir / "gone.mp4", dir / "out" / "w.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(), "This file is missing");
  // A missing source must leave nothing behind, neither an empty target nor a temporary file.
  EXPECT_EQ(quorvella_test::names_in(dir / "out"), std::vector<std::string>{"v.mp4"});
  // The source exists here, so the error is about the target, a bare name without a folder.
  EXPECT_EQ(*store::export_file(dir / "v.mp4", "w.mp4").error().text(), "no parent dir");
}

}  // namespace
