// Installing an update of 200 MiB: checking the archive's minisign signature, unpacking it,
// flushing it and swapping `current` to it, against the tools doing the same on the same
// archive (`minisign -Vm`, `tar -xzf`, `sync`, `mv -T`). Each side is a whole process, launched
// in turns; each launch installs the version its tree doesn't run, so each unpacks the whole
// archive and clears the version before last, as the updater does.
//   update_bench [runs]

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_clock.hpp"
#include "core/update/install.hpp"
#include "core/update_feed/minisign.hpp"

namespace {

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace mini = quorvella_core::update_feed::minisign;

constexpr std::size_t payload_bytes = std::size_t{200} << 20;

// In one read, as the downloaded archive arrives in memory whole.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(fs::file_size(file), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Our side, one launch: verify, unpack, flush and swap in whichever of "a" and "b" `current`
// doesn't name.
int install_once(const fs::path& work, const fs::path& root) {
  std::error_code ec;
  const std::string now = fs::read_symlink(root / "current", ec).filename().string();
  const std::string version = now == "a" ? "b" : "a";
  const fs::path archive = work / (version + ".tar.gz");
  const auto key = mini::parse_public_key(slurp(work / "key.pub"));
  const auto sig = mini::parse_signature(slurp(work / (version + ".tar.gz.minisig")));
  const std::string bytes = slurp(archive);
  if (!key || !sig || !mini::verify(*key, *sig, std::string_view(bytes))) {
    std::fprintf(stderr, "the signature doesn't match\n");
    return 1;
  }
  auto done = quorvella_core::update::install(quorvella_core::update::Tree{root, "none"},
                                              std::as_bytes(std::span(bytes.data(), bytes.size())), version);
  if (!done) {
    std::fprintf(stderr, "install: %s\n", done.error().to_string().c_str());
    return 1;
  }
  return 0;
}

// A version's folder: the program and its helpers, and the bulk of the archive in one file of
// bytes that don't compress, as a build's binaries barely do.
void make_version(const fs::path& work, const std::string& version) {
  const fs::path folder = work / "src" / version;
  fs::create_directories(folder);
  std::mt19937_64 bits(version == "a" ? 1 : 2);
  std::vector<std::uint64_t> words(payload_bytes / sizeof(std::uint64_t));
  for (auto& w : words) w = bits();
  {
    std::ofstream out(folder / "quorvella-payload", std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(payload_bytes));
  }
  for (const char* name : {"quorvella", "quorvella-pi-host", "quorvella-heic"}) {
    std::ofstream(folder / name) << "#!/bin/sh\necho " << version << "\n";
    fs::permissions(folder / name, fs::perms(0755));
  }
  fs::permissions(folder / "quorvella-payload", fs::perms(0644));
  fs::permissions(folder, fs::perms(0755));
  qb::shell("tar -czf " + quoted(work / (version + ".tar.gz")) + " -C " + quoted(work / "src") + " " + version);
  qb::shell("minisign -S -q -s " + quoted(work / "key.sec") + " -m " + quoted(work / (version + ".tar.gz")));
}

// The tools' side, the same steps: check, unpack into a hidden folder, flush, move it into place,
// link and swap the link.
std::string reference(const fs::path& work, const fs::path& root) {
  const std::string w = quoted(work), r = quoted(root);
  return "cd " + r + " && if [ \"$(readlink current)\" = versions/a ]; then v=b; else v=a; fi && "
         "rm -rf versions/.incoming versions/$v && "
         "minisign -Vm " + w + "/$v.tar.gz -p " + w + "/key.pub -q && "
         "mkdir versions/.incoming && tar -xzf " + w + "/$v.tar.gz -C versions/.incoming && sync && "
         "mv versions/.incoming/$v versions/$v && rmdir versions/.incoming && "
         "ln -s versions/$v .current-new && mv -T .current-new current && sync";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--install") return install_once(argv[2], argv[3]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path work = fs::temp_directory_path() / fmt::format("update-bench-{}", ::getpid());
  fs::create_directories(work);
  qb::shell("minisign -G -W -q -p " + quoted(work / "key.pub") + " -s " + quoted(work / "key.sec"));
  make_version(work, "a");
  make_version(work, "b");
  fs::remove_all(work / "src");
  for (const char* side : {"ours", "ref"}) {
    fs::create_directories(work / side / "versions");
    // Dangling at first: the first launch of each side installs "a".
    fs::create_directory_symlink("versions/none", work / side / "current");
  }
  const auto [ours, ref] = qb::in_turns(runs, qb::self("--install " + quoted(work) + " " + quoted(work / "ours")),
                                        reference(work, work / "ref"));
  qb::figure("install a 200 MiB update", "minisign -Vm, tar -xzf, sync, mv -T", ours, ref);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
