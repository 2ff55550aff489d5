// A registered 1 GiB film video saved to the local server's object store by the cloud media
// engine (`save_all`: addresses, 8 MiB parts read from the file, each recorded in its row, then
// the commit), against the same work by the bare HTTP client: the addresses, PUTs of the same
// parts from memory, the same commit. Each run of either side has a server of its own in a new
// folder, so neither finds the file already held. The figures: the time of each side, their
// requests, their peak memory (the high-water mark is reset before each), and the writer's
// longest hold while the engine saves.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/blake3.hpp"
#include "bench/bench_clock.hpp"
#include "bench/media_files.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/records.hpp"
#include "core/blobs/store/store.hpp"
#include "core/db/sqlite.hpp"
#include "core/open/open.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/origin.hpp"
#include "gen/http/client.hpp"
#include "server/blobs.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace {

namespace asio = boost::asio;
namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
namespace http = quorvella_gen::http;
namespace net = quorvella_core::sync::net;
namespace qb = quorvella_bench;

constexpr std::uint64_t file_size = 1ull << 30;
constexpr std::uint64_t chunk = blobs::part_size;

[[noreturn]] void fail(std::string_view why) {
  fmt::print(stderr, "{}\n", why);
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::string out(file_size, '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(out.data(), static_cast<std::streamsize>(out.size()))) fail("couldn't read the video back");
  return out;
}

// A server of its own in a new folder, the film "prj_a" of "user-1" on it, and the clients of
// both sides made for its address and CA.
struct Served {
  fs::path folder;
  std::unique_ptr<quorvella_server::Server> server;
  std::string token;
  std::shared_ptr<net::Http> transport;
  std::shared_ptr<blobs::Engine> engine;
  std::unique_ptr<http::Client> client;

  std::size_t requests() const { return server->count("POST", "/v1/") + server->count("PUT", "/o/"); }
};

// The bare side: the addresses, every part PUT from memory, the commit with their tags.
asio::awaitable<void> bare(const http::Client& client, std::shared_ptr<net::Http> transport, std::string token,
                           const std::string& bytes, std::string hash) {
  const net::Headers auth{{"authorization", "Bearer " + token}};
  boost::json::object item;
  item["bytes"] = file_size;
  item["hash"] = hash;
  item["mime"] = "video/mp4";
  boost::json::array items;
  items.push_back(std::move(item));
  boost::json::object ask;
  ask["items"] = std::move(items);
  ask["project"] = "prj_a";
  net::Req asking{"POST", "/v1/blobs/upload-urls", std::move(ask), auth};
  auto answered = co_await transport->call(std::move(asking));
  if (!answered || answered.value().status != 200) fail("the reference's upload-urls failed");
  const auto& answer = answered.value().body.at("items").at(0);
  const std::string save(answer.at("save").as_string());
  boost::json::array tags;
  for (const auto& p : answer.at("parts").as_array()) {
    const std::uint64_t n = p.at("n").to_number<std::uint64_t>();
    http::Request r;
    r.method = "PUT";
    r.url = std::string(p.at("url").as_string());
    const std::uint64_t at = (n - 1) * chunk;
    r.body = bytes.substr(at, std::min(chunk, file_size - at));
    auto put = co_await client.send(std::move(r));
    if (!put || !put.value().success()) fail("the reference's PUT failed");
    auto tag = put.value().header("etag");
    if (!tag) fail("the reference's PUT answered no tag");
    boost::json::object part;
    part["etag"] = std::string(*tag);
    part["n"] = n;
    tags.push_back(std::move(part));
  }
  boost::json::object commit;
  commit["parts"] = std::move(tags);
  commit["save"] = save;
  net::Req committing{"POST", "/v1/blobs/commit", std::move(commit), auth};
  auto committed = co_await transport->call(std::move(committing));
  if (!committed || committed.value().status != 200) fail("the reference's commit failed");
}

struct Run {
  double ms = 0;
  long peak_kib = 0;
  std::size_t requests = 0;
};

}  // namespace

// The one argument: the counted runs of each side (3 when none).
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  qb::Scratch scratch("media-upload");
  const fs::path film = scratch.path() / "films" / "a";
  const std::string hash = qb::write_random(film / "videos", file_size, 13, ".mp4");
  const std::string rel = "videos/" + hash + ".mp4";
  const std::string in_memory = read_all(film / rel);

  auto opened = quorvella_core::open::open_account(scratch.path() / "quorvella.db");
  if (!opened) fail(opened.error().to_string());
  auto db = std::move(opened).value();
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    auto w = db.conn();
    (void)w->execute("INSERT INTO settings (key, value) VALUES ('user_id', 'user-1')");
    (void)w->execute("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                     "('prj_a', 'A', 'a', ?1, ?1 || '/context.md', 't0', 'user-1', 'owner')",
                     film.string());
    (void)w->execute("INSERT INTO sync_state (account_id, project_id, cursor, head) VALUES ('user-1', 'prj_a', 3, 3)");
  });
  auto registered = blobs::register_file(*db.conn(), "prj_a", film, blobs::Found{rel, {}, {}, "original"});
  if (!registered || !registered.value()) fail("the video wasn't registered");

  quorvella_core::runtime::Runtime rt;
  quorvella_core::hub::Hub hub;
  int servers = 0;
  auto serve = [&] {
    Served s;
    s.folder = scratch.path() / fmt::format("server-{}", ++servers);
    quorvella_server::Options options;
    options.folder = s.folder;
    auto started = quorvella_server::Server::start(options);
    if (!started) fail(started.error());
    s.server = std::move(started).value();
    s.server->add_film("prj_a", "user-1");
    s.token = s.server->token_for("user-1");
    s.transport = std::make_shared<net::Http>(rt.executor(), s.server->base(), "bench", s.server->ca_file().string());
    auto store = blobs::store::HttpStore::make_default(rt.executor(), s.server->ca_file().string());
    s.engine = blobs::Engine::make(db, hub, s.transport, store, std::make_shared<qb::FixedToken>(s.token), rt);
    http::Options client_options;
    client_options.ca_file = s.server->ca_file().string();
    s.client = std::make_unique<http::Client>(rt.executor(), client_options);
    // The row unsaved again, as registered.
    auto reset = db.conn()->execute("UPDATE media_files SET saved_at = NULL, save_id = NULL, parts = NULL, attempts = 0, "
                                    "error = NULL, next_try = 0");
    if (!reset) fail("the row wasn't unsaved again: " + reset.error().to_string());
    return s;
  };
  auto done = [](Served& s) {
    s.engine.reset();
    s.client.reset();
    s.server.reset();
    std::error_code ec;
    fs::remove_all(s.folder, ec);
  };
  auto held = [&](const Served& s, std::string_view side) {
    if (s.server->blobs().held("prj_a", hash + "|o") == hash) return;
    auto why = db.read()->query_optional<std::optional<std::string>>(
        "SELECT error || ' (attempts ' || attempts || ')' FROM media_files WHERE hash = ?1", hash);
    fail(fmt::format("after {}, the server doesn't hold the video (requests {}; the row's error: {})", side,
                     s.requests(), why && why.value() && *why.value() ? **why.value() : std::string("none")));
  };

  auto ours_work = [&](Served& s) {
    const net::Headers auth{{"authorization", "Bearer " + s.token}};
    auto saved = quorvella_test::await(rt.executor(), s.engine->save_all(auth));
    if (!saved) fail("the engine's save stopped: " + saved.error().debug());
  };
  auto ref_work = [&](Served& s) {
    asio::co_spawn(rt.executor(), bare(*s.client, s.transport, s.token, in_memory, hash), asio::use_future).get();
  };
  auto timed = [&](const std::function<void(Served&)>& work, std::string_view side) {
    Served s = serve();
    // The last run's gigabytes written back first, so their writeback doesn't fall on this one.
    qb::quiet_disk();
    qb::reset_peak();
    const auto t = std::chrono::steady_clock::now();
    work(s);
    Run run{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count(), qb::hwm_kib(),
            s.requests()};
    held(s, side);
    done(s);
    return run;
  };

  // In turns, so a change of the machine's load falls on both. No run is left uncounted: each
  // has a new server and new connections, and the video is in the page cache since it was made.
  std::vector<double> ours_ms, ref_ms;
  Run ours, ref;
  for (int i = 0; i < runs; ++i) {
    const Run o = timed(ours_work, "ours");
    const Run r = timed(ref_work, "the reference");
    ours_ms.push_back(o.ms);
    ref_ms.push_back(r.ms);
    fmt::print("run {}: ours {:.0f} ms, reference {:.0f} ms\n", i + 1, o.ms, r.ms);
    ours = {0, std::max(ours.peak_kib, o.peak_kib), o.requests};
    ref = {0, std::max(ref.peak_kib, r.peak_kib), r.requests};
  }
  qb::figure("save of a registered 1 GiB video to the local server's store, 8 MiB parts, recorded and committed",
             "the same addresses, PUTs of the parts from memory by a bare http::Client, the same commit",
             {qb::median(ours_ms), ours.peak_kib}, {qb::median(ref_ms), ref.peak_kib});
  fmt::print("requests: ours {}, reference {}\n", ours.requests, ref.requests);

  // The hold apart from the timed runs: a writer trying all the while slows the save it measures.
  Served s = serve();
  const double hold_ms = qb::writer_wait_ms(db, 1, [&] { ours_work(s); });
  held(s, "the save beside the writer");
  done(s);
  fmt::print("the writer's longest hold while the engine saves: {:.2f} ms\n", hold_ms);
  fmt::print("(peak memory is the whole process's: the in-process server's and the reference's 1 GiB in memory are in both; goal: ratio at most 1.2)\n");
  rt.stop();
  return 0;
}
