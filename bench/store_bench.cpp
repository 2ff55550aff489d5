// The store's two heavy file paths against the tools that do the same work:
// Each side runs as a process of its own, timed from launch to exit.
// - `write_unless_good` of a 1 GiB file already there (read, hash, touch) against
//   `b3sum --no-mmap` of the same cached file (one thread reading in pieces), with plain
//   `b3sum` (memory-mapped, all cores) beside it;
// - `write_atomic` of 256 MiB against `dd bs=4M conv=fsync` writing the same bytes;
// - `write_atomic` of 200 small files, each into a folder it makes (as a picture's first size
//   does), against the same write that flushes only the file's own folder, not the parent of
//   each folder it made; in this process, in turns.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "core/store/files.hpp"
#include "core/store/fsync.hpp"
#include "core/store/hash.hpp"

namespace fs = std::filesystem;
namespace store = quorvella_core::store;
using quorvella_bench::shell;

namespace {

std::vector<std::byte> pattern(std::size_t size) {
  std::vector<std::byte> out(size);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = std::byte(x >> (8 * k));
  }
  return out;
}

void check(const quorvella_core::Result<void>& r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().to_string());
    std::exit(1);
  }
}

std::string first_word(const std::string& command) {
  std::FILE* out = ::popen(command.c_str(), "r");
  char buf[128] = {};
  if (out == nullptr || std::fgets(buf, sizeof buf, out) == nullptr) std::exit(1);
  ::pclose(out);
  std::string line(buf);
  return line.substr(0, line.find(' '));
}


}  // namespace

int main(int argc, char** argv) {
  // One call of ours as a process of its own, for the comparisons with the tools below.
  if (argc == 4 && std::string(argv[1]) == "hash") {
    check(store::write_unless_good(argv[2], {}, argv[3]));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "write") {
    // The source is mapped, not copied into fresh memory: dd streams it from the page cache too.
    int fd = ::open(argv[2], O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return 1;
    check(store::write_atomic(argv[3], {static_cast<const std::byte*>(at), size}));
    ::munmap(at, size);
    ::close(fd);
    return 0;
  }
  quorvella_bench::Scratch scratch("store");
  const int runs = 5;

  {
    const fs::path file = scratch.path() / "big.bin";
    const std::string quoted = "'" + file.string() + "'";
    // Made by the shell, so the peak memory below is the hashing's, not the fixture's.
    shell("head -c 1G /dev/urandom > " + quoted);
    const std::string hash = first_word("b3sum --no-mmap " + quoted);  // also warms the page cache
    // The bytes passed are never read: the file on disk is good. Each side is a process of its own.
    namespace qb = quorvella_bench;
    const qb::Side ours = qb::launched(runs, qb::self("hash " + quoted + " " + hash));
    const qb::Side single = qb::launched(runs, "b3sum --no-mmap " + quoted + " >/dev/null");
    const qb::Side all = qb::launched(runs, "b3sum " + quoted + " >/dev/null");
    qb::figure("write_unless_good of a 1 GiB file already there", "b3sum --no-mmap, one thread", ours, single);
    qb::figure("write_unless_good of a 1 GiB file already there", "b3sum, memory-mapped on all cores", ours, all);
    fs::remove(file);
  }
  {
    const fs::path source = scratch.path() / "source.bin";
    const fs::path ours_file = scratch.path() / "ours.bin";
    const fs::path dd_file = scratch.path() / "dd.bin";
    auto bytes = pattern(std::size_t{256} << 20);
    check(store::write_atomic(source, bytes));
    shell("cat '" + source.string() + "' >/dev/null");
    // Both processes read the cached source and write it: ours through `write_atomic`.
    namespace qb = quorvella_bench;
    const qb::Side ours = qb::launched(runs, qb::self(fmt::format("write '{}' '{}'", source.string(), ours_file.string())));
    const qb::Side dd = qb::launched(
        runs, fmt::format("dd if='{}' of='{}' bs=4M conv=fsync status=none", source.string(), dd_file.string()));
    qb::figure("write_atomic of 256 MiB", "dd bs=4M conv=fsync", ours, dd);
  }
  {
    namespace qb = quorvella_bench;
    const auto bytes = pattern(std::size_t{16} << 10);
    int round = 0;
    const auto folder = [&](const char* side, int i) {
      return scratch.path() / "folders" / fmt::format("{}-{}", side, round) / fmt::format("{:064x}", i) / "256.jpg";
    };
    const auto [ours, theirs] = qb::medians_in_turns(
        runs,
        [&] {
          ++round;
          for (int i = 0; i < 200; ++i) check(store::write_atomic(folder("ours", i), bytes));
        },
        [&] {
          for (int i = 0; i < 200; ++i) {
            const fs::path target = folder("flat", i);
            fs::create_directories(target.parent_path());
            auto tmp = store::temp_beside(target);
            if (!tmp) {
              std::fprintf(stderr, "no temporary file beside %s\n", target.c_str());
              std::exit(1);
            }
            check(store::fill_and_rename(tmp.value(), target,
                                         [&](int fd) { return store::write_all(fd, bytes, tmp.value()); }));
            check(store::sync_dir(target.parent_path()));
          }
        });
    qb::figure("write_atomic of 200 files of 16 KiB, each into a folder of its own",
               "flushing only the file's own folder", {ours, qb::peak_kib()}, {theirs, qb::peak_kib()});
  }
  return 0;
}
