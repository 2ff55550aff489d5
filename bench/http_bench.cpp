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

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t threads_now() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  quorvella_core::runtime::Runtime rt(4);
  quorvella_test::TempDir dir;
  quorvella_test::FakeFal fake("k", 64);
  quorvella_test::Answer big;
  big.generated = gib;
  big.content_type = "application/octet-stream";
  fake.script("GET", "/big", {big});
  quorvella_test::Answer small = quorvella_test::Answer::json(200, R"({"ok":true})");
  fake.script("GET", "/small", {small});
  http::Client client(rt.executor(), http::Options{std::chrono::seconds(10), std::chrono::seconds(600)});

  // 1 GiB to a file, hashed as it arrives.
  reset_peak();
  long rss_before = status_kib("VmRSS:");
  auto path = dir / "ours.bin";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  quorvella_base::Blake3 hasher;
  http::Request get;
  get.url = fake.base() + "/big";
  get.sink = [&](std::string_view piece) {
    hasher.update(piece);
    return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  };
  auto t0 = Clock::now();
  auto got = quorvella_test::await(rt.executor(), client.send(get));
  std::fclose(out);
  double ours_s = seconds(Clock::now() - t0);
  long ours_peak = status_kib("VmHWM:") - rss_before;
  if (!got || std::filesystem::file_size(path) != gib) {
    fmt::print("download failed\n");
    return 1;
  }
  std::string ours_hash = hasher.hex();
  std::filesystem::remove(path);

  auto ref_path = dir / "curl.bin";
  std::string command = fmt::format("curl -s {}/big | tee {} | b3sum --no-names > {}", fake.base(), ref_path.string(),
                                    (dir / "curl.hash").string());
  t0 = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  double ref_s = seconds(Clock::now() - t0);
  rusage kids{};
  getrusage(RUSAGE_CHILDREN, &kids);  // the largest of sh, curl, tee, b3sum
  std::string ref_hash;
  std::ifstream(dir / "curl.hash") >> ref_hash;
  std::filesystem::remove(ref_path);

  fmt::print("1 GiB streamed to a file and hashed\n");
  fmt::print("  ours: {:.2f} s, {:.0f} MiB/s, peak memory growth {} KiB\n", ours_s, 1024 / ours_s, ours_peak);
  fmt::print("  curl: {:.2f} s, {:.0f} MiB/s, peak memory of its largest process {} KiB\n", ref_s, 1024 / ref_s,
             kids.ru_maxrss);
  fmt::print("  ratio (ours / curl time): {:.2f}; hashes {}\n", ours_s / ref_s,
             ours_hash == ref_hash ? "agree" : "DIFFER");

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
  fmt::print("  at once: {:.3f} s ({} failed); threads before {}, most during {} (the sampler and the fake's "
             "64 included)\n",
             at_once_s, failed, threads_before, most.load());
  fmt::print("  in a row: {:.3f} s\n", row_s);
  fmt::print("  ratio (at once / in a row): {:.2f}\n", at_once_s / row_s);
  return failed == 0 && ours_hash == ref_hash ? 0 : 1;
}
