// The size ladder and ThumbHash of a 4000 × 3000 JPEG as the store keeps them (`encode_ladder`:
// 2048, 1024, 512, 256 and 128, JPEG of quality 88), against one libvips pipeline doing the
// same work: decode once, shrink on load to 2048, every smaller size from that one, the same
// JPEG settings. Each side is a process of its own (this program in another mode), timed from
// launch to exit, the two launched in turns so a change of the machine's load falls on both, on
// all cores and on one (VIPS_CONCURRENCY=1), with its peak memory.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <vips/vips8>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "gen/pictures/ladder.hpp"
#include "gen/pictures/pictures.hpp"
#include "gen/pictures/vips.hpp"

namespace fs = std::filesystem;
namespace pictures = quorvella_gen::pictures;
namespace qb = quorvella_bench;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& p, const std::vector<std::byte>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int ours(const fs::path& source, const fs::path& out) {
  const std::string bytes = read(source);
  auto made = pictures::encode_ladder(std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (!made) {
    fmt::print(stderr, "{}\n", made.error().to_string());
    return 1;
  }
  for (const auto& rung : made.value().rungs) write(out / fmt::format("{}.{}", rung.longest, rung.encoded.ext), rung.encoded.bytes);
  return 0;
}

// The reference: libvips' own thumbnailer for the largest size, kept in memory, then each
// smaller size from it with the same kernel; no ThumbHash.
int reference(const fs::path& source, const fs::path& out) {
  if (pictures::vips::start().has_error()) return 1;
  const std::string bytes = read(source);
  try {
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
    vips::VImage largest = vips::VImage::thumbnail_buffer(blob, 2048).copy_memory();
    vips_area_unref(VIPS_AREA(blob));
    for (int size : {2048, 1024, 512, 256, 128}) {
      vips::VImage sized = size == 2048 ? largest : largest.thumbnail_image(size);
      sized.jpegsave((out / fmt::format("{}.jpg", size)).c_str(), vips::VImage::option()->set("Q", 88));
    }
  } catch (const vips::VError& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}

// A photograph-like picture: coloured noise at several scales.
void make_photo(const fs::path& path) {
  auto noise = [](int cell) {
    return vips::VImage::perlin(4000, 3000, vips::VImage::option()->set("cell_size", cell));
  };
  auto channel = [&](int a, int b) { return ((noise(a) + noise(b) * 0.5 + 1) * 90).cast(VIPS_FORMAT_UCHAR); };
  vips::VImage photo = channel(256, 31).bandjoin(channel(200, 17)).bandjoin(channel(300, 9));
  photo.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "ours") return ours(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "vips") return reference(argv[2], argv[3]);
  // The source picture alone: made so for the figures, and for profiling either side by hand.
  if (argc == 3 && std::string(argv[1]) == "photo") {
    if (pictures::vips::start().has_error()) return 1;
    make_photo(argv[2]);
    return 0;
  }
  const qb::Scratch scratch("pictures");
  fs::create_directories(scratch.path() / "ours");
  fs::create_directories(scratch.path() / "vips");
  const fs::path source = scratch.path() / "photo.jpg";

  // Made by a child: a launched side starts as a copy of this process, so this one stays
  // small and holds no picture that would count in either side's peak memory.
  qb::shell(qb::self(fmt::format("photo '{}'", source.string())));

  const int runs = 9;
  const std::string args = fmt::format("'{}' '{}'", source.string(), (scratch.path() / "ours").string());
  const std::string ref_args = fmt::format("'{}' '{}'", source.string(), (scratch.path() / "vips").string());
  std::printf("goal: at most 0.8 of the time on all cores and on one thread, at most 1.0 of the memory\n");
  for (const char* threads : {"", "VIPS_CONCURRENCY=1 "}) {
    const auto [mine, ref] =
        qb::in_turns(runs, std::string(threads) + qb::self("ours " + args), std::string(threads) + qb::self("vips " + ref_args));
    qb::figure(fmt::format("ladder (2048 … 128) and ThumbHash of a 4000x3000 JPEG, {}", *threads ? "one thread" : "all cores"),
               "one libvips pipeline, no ThumbHash", mine, ref);
  }
  return 0;
}
