/*
 * Makes picture bytes with libvips and stores them as the tests' picture and upload rows. Both
 * kinds go the same way: hash the bytes, insert the row, ask a database view for the file's path,
 * then write the bytes there. The row has to come first, because the view gives no path without
 * it. Work done by pool threads is awaited with eventually, which polls a condition.
 */
#include "tests/core/variants/fixture.hpp"

#include <thread>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/store/hash.hpp"
#include "tests/support/command.hpp"
#include "tests/support/pictures.hpp"

namespace quorvella_test {

namespace fs = std::filesystem;

std::string photo(std::uint32_t width, std::uint32_t height, const char* suffix, int seed) {
  auto noise = [&](int cell) {
    return vips::VImage::perlin(static_cast<int>(width), static_cast<int>(height),
                                vips::VImage::option()->set("cell_size", cell)->set("seed", seed));
  };
  // Perlin noise lies between -1 and 1, so the sum runs from -0.5 to 2.5 and the result from -45
  // to 225; the cast clips what is below zero.
  auto channel = [&](int a, int b) { return ((noise(a) + noise(b) * 0.5 + 1) * 90).cast(VIPS_FORMAT_UCHAR); };
  // The bands share one seed, so the different cell sizes are what keeps them from being equal and
  // the picture from being grey.
  vips::VImage image = channel(64, 9).bandjoin(channel(48, 7)).bandjoin(channel(80, 5));
  return saved(image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), suffix);
}

std::string almost_opaque_png(std::uint32_t width, std::uint32_t height) {
  vips::VImage rgb = vips::VImage::black(static_cast<int>(width), static_cast<int>(height), vips::VImage::option()->set("bands", 3)) + 120;
  vips::VImage alpha =
      (vips::VImage::black(static_cast<int>(width), static_cast<int>(height)) + 255).cast(VIPS_FORMAT_UCHAR).copy_memory();
  // Draws in place, which is why the alpha band was copied to memory first. The pixel is at column
  // 3, row 2, so the picture must be at least 4 by 3.
  alpha.draw_rect({254}, 3, 2, 1, 1);
  // Adding a constant turned the colour bands into floats; this brings them back to 8 bits.
  vips::VImage rgba = rgb.bandjoin(alpha).cast(VIPS_FORMAT_UCHAR);
  return saved(rgba.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), ".png");
}

std::pair<int, int> size_of(const fs::path& file) {
  auto image = vips::VImage::new_from_file(file.c_str());
  return {image.width(), image.height()};
}

Stored Pictures::picture(const std::string& project, const std::string& bytes, std::int64_t w, std::int64_t h,
                         const std::string& ext) {
  // Qualified because the local variable of the same name already hides the member function here.
  const std::string run = Repo::run(project, std::nullopt);
  // The counter is shared with upload, so ids in one test run on across both tables: img_v1, then
  // upl_v2.
  const std::string id = fmt::format("img_v{}", ++n_);
  const std::string hash = quorvella_core::store::hash(bytes);
  sql(fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, ext) "
                  "VALUES ('{}', '{}', '{}', 0, {}, {}, '{}', '{}', '{}')",
                  id, run, project, w, h, hash, at(1), ext));
  const fs::path path = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", id));
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
  // Two levels up from the file is the film's folder, where "variants" and "thumbs" lie.
  return {id, hash, path, path.parent_path().parent_path()};
}

Stored Pictures::upload(const std::string& project, const std::string& bytes, std::optional<std::int64_t> w,
                        std::optional<std::int64_t> h, const std::string& ext) {
  const std::string id = fmt::format("upl_v{}", ++n_);
  const std::string hash = quorvella_core::store::hash(bytes);
  // A missing size becomes a bare NULL, so the row really has no value.
  auto number = [](std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("NULL"); };
  sql(fmt::format("INSERT INTO uploads (id, project_id, sha256, purpose, created_at, ext, w, h) "
                  "VALUES ('{}', '{}', '{}', 'reference', '{}', '{}', {}, {})",
                  id, project, hash, at(1), ext, number(w), number(h)));
  const fs::path path = q(fmt::format("SELECT path FROM uploads_here WHERE id = '{}'", id));
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
  return {id, hash, path, path.parent_path().parent_path()};
}

bool Pictures::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, since the condition may have come true during the final sleep.
  return done();
}

std::string Pictures::thumbhash_of_row(const std::string& table, const std::string& id) const {
  // 'none' can't be mistaken for hexadecimal text, so a missing ThumbHash differs from any stored
  // one.
  return q(fmt::format("SELECT CASE WHEN thumbhash IS NULL THEN 'none' ELSE hex(thumbhash) END FROM {} WHERE id = '{}'", table, id));
}

}  // namespace quorvella_test
