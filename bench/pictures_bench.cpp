// The size ladder and ThumbHash of a 4000 × 3000 JPEG, as the picture-size pool makes them
// (decode once, fit to 2048, fit each size from that, encode, ThumbHash of the 128 size),
// against vipsthumbnail making the same sizes (one run per size, as it works) and
// ImageMagick's convert doing the same work in one run.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <vips/vips8>

#include "bench/bench_clock.hpp"
#include "gen/pictures/pictures.hpp"
#include "gen/pictures/vips.hpp"

namespace fs = std::filesystem;
namespace pictures = quorvella_gen::pictures;
using quorvella_bench::median_ms;
using quorvella_bench::shell;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::vector<std::byte>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
T must(quorvella_gen::Result<T> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().to_string());
    std::exit(1);
  }
  return std::move(r).value();
}

void ladder_and_thumbhash(const fs::path& source, const fs::path& out) {
  std::string bytes = read(source);
  auto picture = must(pictures::decode_srgb(std::as_bytes(std::span(bytes.data(), bytes.size()))));
  auto base = must(pictures::fit(picture, 2048));
  auto sizes = pictures::ladder(std::max(picture.width, picture.height));
  pictures::Rgba smallest;
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    auto fitted = must(pictures::fit(base, *it));
    auto encoded = must(pictures::encode(fitted, pictures::has_transparency(fitted)));
    write(out / fmt::format("{}.{}", *it, encoded.ext), encoded.bytes);
    if (*it == 128) smallest = std::move(fitted);
  }
  must(pictures::thumbhash_of(smallest));
}

}  // namespace

int main() {
  if (pictures::vips::start().has_error()) return 1;
  fs::path dir = fs::temp_directory_path() / fmt::format("quorvella-pictures-bench-{}", getpid());
  fs::create_directories(dir / "ours");
  fs::create_directories(dir / "vips");
  fs::create_directories(dir / "magick");
  fs::path source = dir / "photo.jpg";

  // A photograph-like picture: coloured noise at several scales.
  auto noise = [](int cell) {
    return vips::VImage::perlin(4000, 3000, vips::VImage::option()->set("cell_size", cell));
  };
  auto channel = [&](int a, int b) { return ((noise(a) + noise(b) * 0.5 + 1) * 90).cast(VIPS_FORMAT_UCHAR); };
  vips::VImage photo = channel(256, 31).bandjoin(channel(200, 17)).bandjoin(channel(300, 9));
  photo.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(source.c_str(), vips::VImage::option()->set("Q", 90));

  const int runs = 7;
  const std::vector<int> sizes{2048, 1024, 512, 256, 128};
  ladder_and_thumbhash(source, dir / "ours");  // warm the file cache and the library
  double ours = median_ms(runs, [&] { ladder_and_thumbhash(source, dir / "ours"); });
  double thumbnail = median_ms(runs, [&] {
    for (int s : sizes)
      shell(fmt::format("vipsthumbnail '{}' --size {} -o '{}/{}.jpg[Q=88]'", source.string(), s,
                        (dir / "vips").string(), s));
  });
  // The same work in one convert: one decode, the 2048 size, each smaller size from it.
  std::string magick_out = (dir / "magick").string();
  std::string clones;
  for (int s : sizes)
    if (s != 2048) clones += fmt::format(" \\( +clone -resize {0}x{0} -write '{1}/{0}.jpg' +delete \\)", s, magick_out);
  double magick = median_ms(runs, [&] {
    shell(fmt::format("convert '{}' -quality 88 -resize 2048x2048 -write '{}/2048.jpg'{} null:", source.string(),
                      magick_out, clones));
  });

  fmt::print("ladder (2048 … 128) and ThumbHash of a 4000×3000 JPEG, median of {} runs\n", runs);
  fmt::print("  ours:          {:8.1f} ms\n", ours);
  fmt::print("  vipsthumbnail: {:8.1f} ms   ours / vipsthumbnail = {:.2f} (goal at most 1.2)\n", thumbnail,
             ours / thumbnail);
  fmt::print("  convert:       {:8.1f} ms   convert / ours = {:.2f} (goal at least 3)\n", magick, magick / ours);
  fs::remove_all(dir);
  return 0;
}
