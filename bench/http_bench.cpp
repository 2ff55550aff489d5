// The HTTP client against the `curl` command and against itself, in one run, on the fake fal:
// 1 GiB streamed to a file and hashed (throughput and peak memory), and 1,000 GETs at once
// against 1,000 in a row (wall time and threads). Leaves no files behind.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "core/runtime/runtime.hpp"
#include "gen/http/client.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/support/await.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace http = quorvella_gen::http;
using Clock = std::chrono::steady_clock;
constexpr std::size_t gib = std::size_t{1} << 30;

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Streams `url` to `path`, hashing as it arrives; answers the hash, or "" on a failure.
std::string fetch(const std::string& url, const std::filesystem::path& path) {
  quorvella_core::runtime::Runtime rt(4);
  http::Client client(rt.executor(), http::Options{.connect_timeout = std::chrono::seconds(10), .timeout = std::chrono::seconds(600), .ca_file = {}});
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return "";
  quorvella_base::Blake3 hasher;
  http::Request get;
  get.url = url;
  get.sink = [&](std::string_view piece) {
    hasher.update(piece);
    return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  };
  auto got = quorvella_test::await(rt.executor(), client.send(get));
  std::fclose(out);
  if (!got || std::filesystem::file_size(path) != gib) return "";
  return hasher.hex();
}

// Runs `argv` as a child to its end: wall seconds, and the child's own peak memory in KiB
// (for a shell pipeline, its largest process's).
std::pair<double, long> run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  double s = seconds(Clock::now() - t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print("failed: {}\n", argv.back());
    std::exit(1);
  }
  return {s, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  // One download of ours as a process of its own, like the curl pipeline it is compared with.
  if (argc == 4 && std::string(argv[1]) == "fetch") {
    std::string hash = fetch(argv[2], argv[3]);
    if (hash.empty()) return 1;
    std::ofstream(std::string(argv[3]) + ".hash") << hash;
    return 0;
  }
  quorvella_core::runtime::Runtime rt(4);
  quorvella_test::TempDir dir;
  // A server thread for each connection the client opens at once (each holds a kept-alive one), so
  // the figure times the client rather than the fake's queue.
  constexpr std::size_t fake_threads = 1100;
  quorvella_test::FakeFal fake("k", fake_threads);
  quorvella_test::Scripted big;
  big.generated = gib;
  big.content_type = "application/octet-stream";
  fake.script("GET", "/big", {big});
  quorvella_test::Scripted small = quorvella_test::Scripted::json(200, R"({"ok":true})");
  fake.script("GET", "/small", {small});
  http::Client client(rt.executor(), http::Options{.connect_timeout = std::chrono::seconds(10), .timeout = std::chrono::seconds(600), .ca_file = {}});

  // 1 GiB to a file, hashed as it arrives: a warm call, then ours and curl as whole processes.
  auto path = dir / "ours.bin";
  auto t0 = Clock::now();
  std::string warm_hash = fetch(fake.base() + "/big", path);
  double warm_s = seconds(Clock::now() - t0);
  if (warm_hash.empty()) {
    fmt::print("download failed\n");
    return 1;
  }
  std::filesystem::remove(path);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto [ours_s, ours_peak] = run_child({self, "fetch", fake.base() + "/big", path.string()});
  std::string ours_hash;
  std::ifstream(path.string() + ".hash") >> ours_hash;
  std::filesystem::remove(path);

  auto ref_path = dir / "curl.bin";
  std::string command = fmt::format("curl -s {}/big | tee {} | b3sum --no-names > {}", fake.base(), ref_path.string(),
                                    (dir / "curl.hash").string());
  auto [ref_s, ref_peak] = run_child({"/bin/sh", "-c", command});
  std::string ref_hash;
  std::ifstream(dir / "curl.hash") >> ref_hash;
  std::filesystem::remove(ref_path);

  fmt::print("1 GiB streamed to a file and hashed\n");
  fmt::print("  ours (a process): {:.2f} s, {:.0f} MiB/s, peak memory {} KiB\n", ours_s, 1024 / ours_s, ours_peak);
  fmt::print("  ours (a warm call): {:.2f} s\n", warm_s);
  fmt::print("  curl: {:.2f} s, {:.0f} MiB/s, peak memory of its largest process {} KiB\n", ref_s, 1024 / ref_s,
             ref_peak);
  fmt::print("  ratio (ours / curl time): {:.2f}; hashes {}\n", ours_s / ref_s,
             ours_hash == ref_hash && warm_hash == ref_hash ? "agree" : "DIFFER");

  // 1,000 GETs in a row, then at once.
  constexpr int n = 1000;
  std::size_t threads_before = threads_now();
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    http::Request r;
    r.url = fake.base() + "/small";
    auto one = quorvella_test::await(rt.executor(), client.send(r));
    if (!one || one.value().status != 200) return 1;
  }
  double row_s = seconds(Clock::now() - t0);

  std::atomic<bool> sampling = true;
  std::atomic<std::size_t> most = 0;
  std::thread sampler([&] {
    while (sampling) {
      most = std::max<std::size_t>(most, threads_now());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  t0 = Clock::now();
  std::vector<std::future<std::optional<quorvella_gen::Result<http::Response>>>> all;
  for (int i = 0; i < n; ++i) {
    http::Request r;
    r.url = fake.base() + "/small";
    all.push_back(quorvella_test::start(rt.executor(), client.send(r)));
  }
  int failed = 0;
  for (auto& f : all) {
    auto one = std::move(*f.get());
    failed += !one || one.value().status != 200;
  }
  double at_once_s = seconds(Clock::now() - t0);
  sampling = false;
  sampler.join();

  fmt::print("1,000 GETs\n");
  fmt::print("  at once: {:.3f} s ({} failed); threads of ours before {}, most during {} (the fake's {} and the "
             "sampler left out)\n",
             at_once_s, failed, threads_before - fake_threads, most.load() - fake_threads - 1, fake_threads);
  fmt::print("  in a row: {:.3f} s\n", row_s);
  fmt::print("  ratio (at once / in a row): {:.2f}\n", at_once_s / row_s);
  return failed == 0 && ours_hash == ref_hash && warm_hash == ref_hash ? 0 : 1;
}
