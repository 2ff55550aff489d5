// Copying a film's folder into its new folder: `clone_tree` of a 1 GiB folder of 10,000 files
// (20 folders of 500) onto the same volume, against `cp -a` of it then `sync`; both as whole
// processes, each removing the last copy first and ending with `sync`. Then the pass after the
// switch (a since-time) over an older copy whose every file differs, so each is copied again and
// its rename checked against what the film may have written: against the same `cp -a`, the
// older copy made before each timed pass. Each side is launched in turns with the others.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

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

int clone_mode(const fs::path& from, const fs::path& to, bool catch_up) {
  namespace files = quorvella_core::bring::files;
  auto n = files::clone_tree(from, to, catch_up ? std::optional<files::Stamp>(files::stamp_now()) : std::nullopt);
  if (!n || n.value() != folders * files_per_folder) {
    fmt::print(stderr, "clone: {}\n", n ? fmt::format("{} files", n.value()) : n.error().to_string());
    return 1;
  }
  return 0;
}

// One side of a figure: what makes its starting point (untimed; none) and the timed command.
struct Run {
  std::string prepare;
  std::string command;
};

// The runs launched in turns, `rounds` times after one launch each that is not counted, so a
// change of the machine's load falls on all alike; the median time and peak memory of each.
std::vector<qb::Side> in_turns(int rounds, const std::vector<Run>& runs) {
  std::vector<std::vector<double>> times(runs.size());
  std::vector<qb::Side> sides(runs.size());
  for (int round = -1; round < rounds; ++round) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!runs[i].prepare.empty()) qb::shell(runs[i].prepare);
      const auto t = std::chrono::steady_clock::now();
      const long peak = qb::launch(runs[i].command);
      if (round < 0) continue;
      times[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      sides[i].peak_kib = std::max(sides[i].peak_kib, peak);
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) sides[i].ms = qb::median(std::move(times[i]));
  return sides;
}

}  // namespace

// With "--before <program>" (this benchmark built from an earlier commit) its copies are timed in
// the same turns, and each figure is also given against it.
int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[1]) == "clone" || std::string(argv[1]) == "catch-up"))
    return clone_mode(argv[2], argv[3], std::string(argv[1]) == "catch-up");
  const std::string before = argc == 3 && std::string(argv[1]) == "--before" ? argv[2] : "";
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
  const std::string ref = fmt::format("rm -rf '{0}' && cp -a '{1}' '{0}' && sync", ref_to.string(), film.string());
  // The older copy a pass after the switch meets: every file stamped years before it.
  const std::string older = fmt::format(
      "rm -rf '{0}' && cp -a '{1}' '{0}' && find '{0}' -type f -exec touch -m -d @1600000000 {{}} + && sync",
      ours_to.string(), film.string());
  auto figures = [&](const std::string& what, const std::string& mode, const std::string& prepare) {
    auto copy = [&](const std::string& program) {
      return fmt::format("{}'{}' {} '{}' '{}' && sync", prepare.empty() ? "rm -rf '" + ours_to.string() + "' && " : "",
                         program, mode, film.string(), ours_to.string());
    };
    std::vector<Run> runs{{prepare, copy(fs::read_symlink("/proc/self/exe").string())}, {"", ref}};
    if (!before.empty()) runs.push_back({prepare, copy(before)});
    const std::vector<qb::Side> sides = in_turns(3, runs);
    double avg[3] = {0, 0, 0};
    ::getloadavg(avg, 3);
    const std::string line = fmt::format("{} (load {:.2f})", what, avg[0]);
    qb::figure(line, "cp -a, then sync", sides[0], sides[1]);
    if (before.empty()) return;
    qb::figure(line + ", the build before", "cp -a, then sync", sides[2], sides[1]);
    qb::figure(line, "the build before", sides[0], sides[2]);
  };
  figures("clone_tree of 1 GiB in 10,000 files, then sync", "clone", "");
  figures("clone_tree after the switch over an older copy of every file, then sync", "catch-up", older);
  fs::remove_all(ours_to);
  fs::remove_all(ref_to);
  fs::remove_all(film);
  return 0;
}
