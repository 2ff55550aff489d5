// A 1 GiB film file brought from the local server's object store by the cloud media engine
// (view address, 8 MiB ranged GETs, hashed as written, placed, recorded), against the same
// ranged GETs by the bare HTTP client into a file, neither hashed nor placed. The figure is the
// time and the peak memory of each side (the high-water mark is reset before each).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/blake3.hpp"
#include "bench/bench_clock.hpp"
#include "bench/media_files.hpp"
#include "bench/scratch.hpp"
#include "tests/support/await.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/store/store.hpp"
#include "core/db/sqlite.hpp"
#include "core/open/open.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/origin.hpp"
#include "gen/http/client.hpp"
#include "server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
namespace http = quorvella_gen::http;
namespace net = quorvella_core::sync::net;
namespace qb = quorvella_bench;

constexpr std::uint64_t file_size = 1ull << 30;
// Divides file_size evenly: 1 GiB / 8 MiB makes 128 requests in a pass.
constexpr std::uint64_t chunk = 8ull << 20;

// The coroutine runs on the runtime's executor while `reference` blocks on its future, so main's
// `client` outlives it and can be passed by reference. The address and path are taken by value
// because they are needed across the suspensions. Ranges go one after another, each body held
// whole in memory before it is written.
asio::awaitable<void> bare(const http::Client& client, std::string url, fs::path to) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (std::uint64_t at = 0; at < file_size; at += chunk) {
    http::Request r;
    r.url = url;
    // Range ends are inclusive, hence the - 1: the first is bytes=0-8388607 and the next starts at
    // 8388608. The min stops the last range at the file's end if file_size is ever not a multiple
    // of chunk.
    r.header("range", fmt::format("bytes={}-{}", at, std::min(file_size, at + chunk) - 1));
    auto got = co_await client.send(std::move(r));
    // A 200 would carry the whole file instead of the range, so only 206 counts.
    if (!got || got.value().status != 206) {
      fmt::print(stderr, "the reference's GET failed\n");
      std::exit(1);
    }
    const std::string& body = got.value().body;
    if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::exit(1);
  }
  ::close(fd);
}

}  // namespace

int main() {
  qb::Scratch scratch("media-fetch");
  const fs::path film = scratch.path() / "films" / "a";
  fs::create_directories(film);
  // Written straight into the blobs folder of the server's own folder, named by its hash alone, so
  // nothing is uploaded first. The fixed seed gives the same bytes and hash on each launch.
  const std::string hash = qb::write_random(scratch.path() / "server" / "blobs", file_size, 11);

  quorvella_server::Options options;
  options.folder = scratch.path() / "server";
  auto started = quorvella_server::Server::start(options);
  if (!started) {
    fmt::print(stderr, "{}\n", started.error());
    return 1;
  }
  auto server = std::move(started).value();
  server->add_film("prj_a", "user-1");
  server->add_media("prj_a", hash, "o", hash, "video/mp4");
  const std::string token = server->token_for("user-1");

  auto opened = quorvella_core::open::open_account(scratch.path() / "quorvella.db");
  if (!opened) return 1;
  auto db = std::move(opened).value();
  // The rows must agree with the paths used later: the project's dir is `film`, and the video's
  // hash and 'mp4' make up the name in `placed`.
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    auto w = db.conn();
    (void)w->execute("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                     "('prj_a', 'A', 'a', ?1, ?1 || '/context.md', 't0', 'user-1', 'owner')",
                     film.string());
    (void)w->execute("INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
                     "updated_at) VALUES ('r1', 'prj_a', 'm', '', '{}', 'done', 'user', 't0', 't0')");
    (void)w->execute("INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, playable, "
                     "bytes, hash, ext, created_at) VALUES ('v1', 'r1', 'prj_a', 0, 64, 64, 1000, 25, 1, 0, 0, ?1, "
                     "'mp4', 't0')",
                     hash);
  });

  quorvella_core::runtime::Runtime rt;
  quorvella_core::hub::Hub hub;
  auto transport = std::make_shared<net::Http>(rt.executor(), server->base(), "bench", server->ca_file().string());
  auto tok = std::make_shared<qb::FixedToken>(token);
  auto store = blobs::store::HttpStore::make_default(rt.executor(), server->ca_file().string());
  auto engine = blobs::Engine::make(db, hub, transport, store, tok, rt);
  const fs::path placed = film / "videos" / (hash + ".mp4");

  // The placed file and its records go first, so that each call has to fetch again rather than
  // find the last run's copy. This removal falls inside the timed part, as does the truncation of
  // the old file in `bare`.
  auto ours = [&] {
    std::error_code ec;
    fs::remove(placed, ec);
    (void)db.conn()->execute("DELETE FROM media_files");
    if (!engine->get("prj_a", blobs::Original{hash}, std::chrono::minutes(10))) {
      fmt::print(stderr, "the engine didn't bring the file\n");
      std::exit(1);
    }
  };
  // The reference client gets the same CA file as the engine's transport and store, as all of them
  // talk to the same server.
  http::Options client_options;
  client_options.ca_file = server->ca_file().string();
  http::Client client(rt.executor(), client_options);
  auto reference = [&] {
    // One address per run, as the engine asks one per download.
    net::Req req{"POST", "/v1/blobs/view-urls",
                 boost::json::object{{"items", boost::json::array{boost::json::object{{"hash", hash}, {"size", "o"}}}},
                                     {"project", "prj_a"}},
                 {{"authorization", "Bearer " + token}}};
    auto answered = quorvella_test::await(rt.executor(), transport->call(std::move(req)));
    if (!answered) std::exit(1);
    const std::string url(answered.value().body.at("items").at(0).at("url").as_string());
    // Blocks main until the last range is written and rethrows what the coroutine threw. It must
    // not be called from the runtime's own threads, which have to be free to run the coroutine.
    asio::co_spawn(rt.executor(), bare(client, url, scratch.path() / "bare"), asio::use_future).get();
  };

  reference();  // warms the connections and the page cache of the blob
  constexpr int runs = 3;
  std::vector<double> ours_ms, ref_ms;
  long ours_peak = 0, ref_peak = 0;
  for (int i = 0; i < runs; ++i) {
    // The last run's gigabyte written back first, so its writeback doesn't fall on this one.
    qb::quiet_disk();
    // Comes after the wait for the disk and right before the timed side. The kernel sets the mark
    // back to the current resident size, not to zero, so memory still held from earlier counts on
    // both sides.
    qb::reset_peak();
    // One timing per round, with the two sides taking turns, so a slow spell of the machine tends
    // to touch both. The median is taken over the rounds at the end, while the peaks keep the
    // largest.
    ours_ms.push_back(qb::median_ms(1, ours));
    ours_peak = std::max(ours_peak, qb::hwm_kib());
    qb::quiet_disk();
    qb::reset_peak();
    ref_ms.push_back(qb::median_ms(1, reference));
    ref_peak = std::max(ref_peak, qb::hwm_kib());
    fmt::print("run {}: ours {:.0f} ms, reference {:.0f} ms\n", i + 1, ours_ms.back(), ref_ms.back());
  }
  qb::figure("fetch of a 1 GiB file from the local server's store, 8 MiB ranges, hashed and placed",
             "the same ranged GETs by a bare http::Client into a file", {qb::median(ours_ms), ours_peak},
             {qb::median(ref_ms), ref_peak});
  fmt::print("(peak memory is the whole process's, the in-process server's included; goal: ratio at most 1.2)\n");
  // Let go while the runtime it was made with still runs; the runtime is stopped only afterwards.
  engine.reset();
  rt.stop();
  return 0;
}
