// The documents intake against the tools that do the same work, each side a process of its own
// timed from launch to exit:
// - a 12-megapixel HEIC photo made into a JPEG by `intake::heic_to_jpeg` (temporary folder,
//   quorvella-heic in its own process group, polled) against `heif-convert -q 90`;
// - `files::add_bytes` of a 40 MB Fountain script (hash, stored copy, text extracted and
//   written, row) against `cp` of the file followed by `b3sum` of it.
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <vips/vips8>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/db/db.hpp"
#include "core/files/add.hpp"
#include "core/intake/heic.hpp"
#include "core/open/open.hpp"
#include "core/store/files.hpp"
#include "gen/pictures/vips.hpp"
#include "tests/support/await.hpp"
#include "tests/support/paths.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace intake = quorvella_core::intake;

namespace {

template <class T>
T must(quorvella_core::Result<T> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().to_string());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

int convert(const fs::path& heic) {
  auto bytes = must(quorvella_core::store::read_file(heic));
  intake::set_converter({quorvella_test::paths::heic});
  auto jpeg = must(intake::heic_to_jpeg(bytes));
  return jpeg.empty() ? 1 : 0;
}

int add(const fs::path& folder, const fs::path& script) {
  auto db = must(quorvella_core::open::open_account(folder / "quorvella.db"));
  const std::string film = "prj_bench";
  must(
      db.conn()->execute("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES "
                         "(?1, 'Bench', ?1, ?2, ?3, 'x')",
                         film, folder.string(), (folder / "context.md").string()));
  auto bytes = must(quorvella_core::store::read_file(script));
  quorvella_core::runtime::Runtime rt(2);
  auto added = quorvella_test::await(
      rt.executor(), quorvella_core::files::add_bytes(db, rt.blocking(), film, "Feature.fountain", std::move(bytes), true));
  return must(std::move(added)).has_text ? 0 : 1;
}

// A screenplay of scenes, action and dialogue, repeated to `size` bytes.
void write_script(const fs::path& path, std::size_t size) {
  const std::string scene =
      "INT. LIGHTHOUSE - NIGHT\n\nThe lamp turns. Rain hammers the glass.\n\nMARA\n(quietly)\nIt never stops, "
      "does it?\n\nJONAS\nNot since the ship went down.\n\nEXT. CLIFF PATH - CONTINUOUS\n\nWind. Mara climbs, "
      "lantern swinging.\n\n";
  std::ofstream out(path, std::ios::binary);
  for (std::size_t n = 0; n < size; n += scene.size()) out << scene;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "heic") return convert(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "add") return add(argv[2], argv[3]);

  qb::Scratch scratch("documents-intake");
  const fs::path heic = scratch.path() / "photo.heic";
  {
    if (auto e = quorvella_gen::pictures::vips::start(); e.has_error()) return 1;
    // A photo-like picture: smooth gradients with grain, so the codec has real work.
    auto x = vips::VImage::xyz(4000, 3000);
    auto smooth = (x[0] * 0.05 + x[1] * 0.07).sin() * 60 + 128;
    auto grain = vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 12.0));
    auto picture = (smooth + grain).bandjoin({smooth * 0.8 + grain, smooth * 0.6 + 40}).cast(VIPS_FORMAT_UCHAR);
    picture.heifsave(heic.c_str(), vips::VImage::option()->set("Q", 90));
  }
  constexpr int runs = 7;
  const qb::Side ours = qb::launched(runs, qb::self("heic '" + heic.string() + "'"));
  const qb::Side ref = qb::launched(
      runs, "heif-convert -q 90 '" + heic.string() + "' '" + (scratch.path() / "ref.jpg").string() + "' > /dev/null");
  qb::figure("heic_to_jpeg of a 12-megapixel HEIC", "heif-convert -q 90", ours, ref);

  const fs::path script = scratch.path() / "Feature.fountain";
  write_script(script, 40'000'000);
  const qb::Side add_ours =
      qb::launched(runs, "d='" + scratch.path().string() + "'/film$$; mkdir -p \"$d\" && " +
                             qb::self("add \"$d\" '" + script.string() + "'") + " && rm -rf \"$d\"");
  const qb::Side add_ref =
      qb::launched(runs, "d='" + scratch.path().string() + "'/copy$$; mkdir -p \"$d\" && cp '" + script.string() +
                             "' \"$d\"/f && b3sum \"$d\"/f > /dev/null && rm -rf \"$d\"");
  qb::figure("files::add_bytes of a 40 MB Fountain script", "cp + b3sum", add_ours, add_ref);
  return 0;
}
