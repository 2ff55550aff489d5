// Copying a film's folder into its new folder: `clone_tree` of a 1 GiB folder of 10,000 files
// (20 folders of 500) onto the same volume, against `cp -a` of it then `sync`; both as whole
// processes, each removing the last copy first and ending with `sync`.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/bring/files/clone.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;

namespace {

constexpr int folders = 20;
constexpr int files_per_folder = 500;
constexpr std::size_t file_size = (std::size_t{1} << 30) / (folders * files_per_folder) / 8 * 8;

int clone_mode(const fs::path& from, const fs::path& to) {
  auto n = quorvella_core::bring::files::clone_tree(from, to, std::nullopt);
  if (!n || n.value() != folders * files_per_folder) {
    fmt::print(stderr, "clone: {}\n", n ? fmt::format("{} files", n.value()) : n.error().to_string());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "clone") return clone_mode(argv[2], argv[3]);
  const qb::Scratch scratch("bring-clone");
  std::printf("goal: clone_tree at most 1.5 of cp -a then sync\n");
  const fs::path film = scratch.path() / "film";
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = film / fmt::format("folder{:02}", d);
    fs::create_directories(folder);
    for (int i = 0; i < files_per_folder; ++i)
      quorvella_bench::write_bytes(folder / fmt::format("{:064x}.png", i), file_size,
                                   static_cast<std::uint64_t>(d * 1000 + i));
  }
  qb::shell("sync");
  const fs::path ours_to = scratch.path() / "ours";
  const fs::path ref_to = scratch.path() / "ref";
  const std::string ours = fmt::format("rm -rf '{0}' && {1} && sync", ours_to.string(),
                                       qb::self(fmt::format("clone '{}' '{}'", film.string(), ours_to.string())));
  const std::string ref = fmt::format("rm -rf '{0}' && cp -a '{1}' '{0}' && sync", ref_to.string(), film.string());
  const auto [mine, theirs] = qb::in_turns(3, ours, ref);
  double avg[3] = {0, 0, 0};
  ::getloadavg(avg, 3);
  qb::figure(fmt::format("clone_tree of 1 GiB in 10,000 files, then sync (load {:.2f})", avg[0]), "cp -a, then sync",
             mine, theirs);
  fs::remove_all(ours_to);
  fs::remove_all(ref_to);
  fs::remove_all(film);
  return 0;
}
