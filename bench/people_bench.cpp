// The photo pass of a large members list: `fetch_photos` of 500 people whose pictures the local
// server answers after 200 ms each, against 500 concurrent GETs by a bare `http::Client` writing
// the same files, in turns, one run each (the 200 ms dominate, so one run says it). Both must end
// inside the 6-second bound; the threads and sockets each side had open at its peak are printed.
#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "core/open/open.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/photos.hpp"
#include "core/sharing/sharing.hpp"
#include "gen/http/client.hpp"
#include "server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = quorvella_gen::http;
namespace sharing = quorvella_core::sharing;

int people = 500;

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name)) return std::stol(line.substr(std::string_view(name).size()));
  return 0;
}

long sockets_open() {
  long n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// The most threads and sockets the process had while `work` ran.
struct Peaks {
  long threads = 0;
  long sockets = 0;
};
template <class F>
std::pair<double, Peaks> watched(F work) {
  std::atomic<bool> done{false};
  Peaks peaks;
  std::thread sampler([&] {
    while (!done) {
      peaks.threads = std::max(peaks.threads, status_field("Threads:"));
      peaks.sockets = std::max(peaks.sockets, sockets_open());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  work();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  return {ms, peaks};
}

asio::awaitable<void> bare_one(http::Client client, quorvella_core::runtime::BlockingPool& pool, fs::path file,
                               std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(5);
  auto got = co_await client.send(std::move(request));
  if (!got || !got.value().success()) co_return;
  const std::string& body = got.value().body;
  auto write = [f = &file, b = &body] {
    fs::create_directories(f->parent_path());
    std::ofstream(*f, std::ios::binary) << *b;
  };
  co_await quorvella_core::runtime::spawn_blocking(pool, write);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) people = std::atoi(argv[1]);  // a smaller round, to look at one part
  namespace qb = quorvella_bench;
  // Both ends of 500 connections live in this process: more than the usual 1,024 descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  char folder[] = "/tmp/quorvella-people-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 2;
  {
    quorvella_server::Options options;
    options.threads = 8;  // the peer keeps up with 500 handshakes at once
    auto server = quorvella_server::Server::start(options).value();
    auto db = quorvella_core::open::open_account(fs::path(folder) / "quorvella.db").value();
    quorvella_core::runtime::Runtime rt;
    const std::string png = "\x89PNG" + std::string(4'000, 'p');
    sharing::Faces faces;
    for (int i = 0; i < people; ++i) {
      const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      quorvella_server::Knob k = quorvella_server::Knob::text(200, png, "image/png");
      k.delay = std::chrono::milliseconds(200);
      server->script("GET", "/pictures/" + id + ".png", {k});
      faces.emplace_back(id, server->picture_url(id));
    }
    const std::string ca = server->ca_file().string();
    auto clear = [&] { fs::remove_all(fs::path(folder) / "people"); };
    auto ours = [&] {
      clear();
      auto done = asio::co_spawn(rt.executor(), sharing::fetch_photos(db, rt.blocking(), ca, faces), asio::use_future);
      done.get();
    };
    auto reference = [&] {
      clear();
      http::Options options;
      options.ca_file = ca;
      http::Client client(rt.executor(), options);
      std::vector<std::future<void>> done;
      for (const auto& [id, url] : faces) {
        auto reader = db.read();
        fs::path file = *sharing::photo_in(*reader, id);
        done.push_back(asio::co_spawn(rt.executor(), bare_one(client, rt.blocking(), file, url), asio::use_future));
      }
      for (auto& d : done) d.get();
    };
    auto count = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::path(folder) / "people", ec)) n += e.is_regular_file() ? 1 : 0;
      return n;
    };
    (void)watched(reference);  // warms the server's and the client's first connections
    const auto [ours_ms, ours_peaks] = watched(ours);
    const std::size_t ours_files = count();
    const auto [ref_ms, ref_peaks] = watched(reference);
    const std::size_t ref_files = count();
    qb::figure("fetch_photos of 500 people, 200 ms a picture", "500 concurrent GETs by a bare http::Client",
               {ours_ms, qb::peak_kib()}, {ref_ms, qb::peak_kib()});
    fmt::print("files: ours {}, reference {}; peak threads: ours {}, reference {}; peak sockets of the process "
               "(server side included): ours {}, reference {}; both inside 6 s: {}\n",
               ours_files, ref_files, ours_peaks.threads, ref_peaks.threads, ours_peaks.sockets, ref_peaks.sockets,
               ours_ms < 6000 && ref_ms < 6000 ? "yes" : "no");
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
