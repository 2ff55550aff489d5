// The page's picture and document commands under load, through the real dispatcher:
// - a dropped 24 MiB PNG through "add_image_bytes" (the raw form)
//   against `api::add_image_bytes` with the same request built directly: time per call, and the
//   peak memory above the body (medians of 7 in turns);
// - 1,000 "list_assets" from 8 threads while 64 "open_file" calls wait for a document that never
//   comes, against the same reads on an idle pool: p99 (long commands must not starve short ones).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <vips/vips8>

#include "app/commands/dispatch.hpp"
#include "app/platform/opener.hpp"
#include "app/platform/state.hpp"
#include "app/startup/core.hpp"
#include "bench/bench_clock.hpp"
#include "bench/page_core.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/files.hpp"
#include "core/api/library.hpp"
#include "core/api/uploads.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/fakes/fake_media.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace api = quorvella_core::api;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace platform = quorvella_app::platform;
namespace qb = quorvella_bench;
namespace sync = quorvella_core::sync;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '{dir}', '{dir}/context.md', 'x');
INSERT INTO scenes (id, project_id, code, kind, position, created_at, updated_at)
VALUES ('scn_1', 'prj_1', 'S01', 'scene', 0, 'x', 'x'), ('scn_c', 'prj_1', 'Characters', 'character', 1, 'x', 'x');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39)
INSERT INTO scenes (id, project_id, code, kind, position, parent_id, created_at, updated_at)
SELECT 'ast_' || i, 'prj_1', 'Asset ' || i, 'character', i, 'scn_c', 'x', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 79)
INSERT INTO scenes (id, project_id, code, kind, position, parent_id, created_at, updated_at)
SELECT 'var_' || i, 'prj_1', 'Variant ' || i, 'character', i, 'ast_' || (i / 2), 'x', 'x' FROM n;
COMMIT;
)sql";

// The opener is never reached: the document never arrives.
class NoOpener final : public platform::Opener {
 public:
  quorvella_base::Outcome<void, std::string> open(const std::string&) override {
    return quorvella_base::outcome::success();
  }
};

// Awaits a façade coroutine as an awaited command does: one task under the origin "you".
template <class T>
T as_you(quorvella_core::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto held = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  auto scoped = sync::scope(sync::you, held(std::move(task)));
  return std::move(*boost::asio::co_spawn(rt.executor(), std::move(scoped), boost::asio::use_future).get());
}

struct Delivered {
  bool ok = false;
  std::string text;
};

std::future<Delivered> start(platform::Dispatcher& d, std::string_view name, const json::value& args) {
  auto promise = std::make_shared<std::promise<Delivered>>();
  auto future = promise->get_future();
  d.invoke(name, args, platform::PageCallback([promise](bool ok, std::string text) {
             promise->set_value({ok, std::move(text)});
           }));
  return future;
}

Delivered answer(std::future<Delivered> f, std::string_view what) {
  auto got = f.get();
  if (!got.ok) throw std::runtime_error(fmt::format("{}: {}", what, got.text));
  return got;
}

// This process's resident size now and its peak since the last reset, in KiB.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A PNG of `mib` MiB exactly whose pixels differ by `n`; stored, so it decodes at disk speed.
std::string big_png(int n, std::size_t mib) {
  auto image = (vips::VImage::black(2800, 2800, vips::VImage::option()->set("bands", 3)) + n).cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  std::size_t size = 0;
  image.write_to_buffer(".png", &buf, &size, vips::VImage::option()->set("compression", 0));
  std::string png(static_cast<const char*>(buf), size);
  g_free(buf);
  return quorvella_test::padded_png(png, mib << 20);
}

struct Timed {
  std::vector<double> ms;
  std::vector<double> above_kib;  // peak resident size above what was resident with the input made
};

// One call on a fresh picture: its time, and the peak above what was resident once its input was
// made. `prepare` turns the file's bytes into what the call is handed, untimed.
template <class Prepare, class Call>
void adding(Timed& into, int n, Prepare prepare, Call call) {
  auto input = prepare(big_png(n, 24));
  const long before = status_kib("VmRSS:");
  reset_peak();
  const auto t0 = Clock::now();
  call(std::move(input));
  into.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  into.above_kib.push_back(static_cast<double>(status_kib("VmHWM:") - before));
}

}  // namespace

int main() {
  qb::Scratch scratch("commands_media");
  const fs::path film = scratch.path() / "films" / "film";
  fs::create_directories(film);
  std::string sql = seed;
  for (std::size_t at; (at = sql.find("{dir}")) != std::string::npos;) sql.replace(at, 5, film.string());
  quorvella_app::commands::Services services;
  services.opener = std::make_shared<NoOpener>();
  qb::PageCore page(qb::seeded_db(scratch.path() / "quorvella.db", sql), scratch.path() / "films", std::move(services));
  quorvella_core::runtime::Runtime& rt = page.rt;
  const std::shared_ptr<api::Core>& core = page.core;
  quorvella_app::commands::Dispatcher& dispatcher = page.dispatcher;

  // A dropped picture: the raw form against the operation with the request built directly, in
  // turns, after one uncounted call of each.
  const platform::Headers headers{{"x-project", "prj_1"}, {"x-scene", "scn_1"}, {"x-name", "big.png"}};
  auto as_sent = [](std::string body) { return quorvella_test::bytes_of(body); };
  auto through_raw = [&](platform::Bytes body) {
    auto promise = std::make_shared<std::promise<Delivered>>();
    auto future = promise->get_future();
    dispatcher.invoke_bytes("add_image_bytes", headers, std::move(body),
                            platform::PageCallback([promise](bool ok, std::string text) {
                              promise->set_value({ok, std::move(text)});
                            }));
    answer(std::move(future), "add_image_bytes");
  };
  auto as_request = [](std::string body) {
    return api::RawRequest{quorvella_test::bytes_of(body),
                           {{"x-project", "prj_1"}, {"x-scene", "scn_1"}, {"x-name", "big.png"}}};
  };
  auto directly = [&](api::RawRequest request) {
    auto got = as_you(rt, api::add_image_bytes(*core, rt.blocking(), std::move(request)));
    if (!got) throw std::runtime_error("api::add_image_bytes: " + got.error().text);
  };
  int next = 0;
  Timed raw, direct, warm;
  adding(warm, next++, as_sent, through_raw);
  adding(warm, next++, as_request, directly);
  for (int i = 0; i < 7; ++i) {
    adding(raw, next++, as_sent, through_raw);
    adding(direct, next++, as_request, directly);
  }

  auto side = [](const Timed& t) { return qb::Side{qb::median(t.ms), static_cast<long>(qb::median(t.above_kib))}; };
  qb::figure("add_image_bytes of a 24 MiB PNG through the raw form, time per call (peak: above the body)",
             "api::add_image_bytes, the request built directly", side(raw), side(direct));

  // Short reads beside long waits. The document is in an account film; the media engine takes
  // longer to fail than the reads take.
  auto media = quorvella_test::FakeMedia::make();
  core->cloud_media = media;
  const fs::path doc_source = scratch.path() / "gone.txt";
  std::ofstream(doc_source) << "words";
  std::string doc_id;
  {
    auto got = as_you(rt, api::add_files(*core, rt.blocking(), "prj_1", {doc_source.string()}, true));
    if (!got) throw std::runtime_error("add_files: " + got.error().text);
    doc_id = got.value().at(0).id;
    const fs::path stored = got.value().at(0).path;
    fs::remove(stored);
    media->knows(stored, {"prj_1", quorvella_core::blobs::File{fs::relative(stored, film).string()}, "", 30s, true});
  }
  qb::checked([&] {
    return sync::as_origin(sync::pull, [&] {
      return core->db.conn()->execute("UPDATE projects SET account_id = 'usr_o', role = 'editor' WHERE id = 'prj_1'");
    });
  });

  const json::value list_args = json::object{{"projectId", "prj_1"}};
  auto reads = [&] {
    return qb::p99_on(8, 125, [&] { answer(start(dispatcher, "list_assets", list_args), "list_assets"); });
  };
  for (int i = 0; i < 50; ++i) answer(start(dispatcher, "list_assets", list_args), "warm-up");
  const double idle = reads();
  std::vector<std::future<Delivered>> waiting;
  for (int i = 0; i < 64; ++i) {
    waiting.push_back(start(dispatcher, "open_file", json::object{{"projectId", "prj_1"}, {"fileId", doc_id}}));
  }
  std::this_thread::sleep_for(200ms);  // every open is in its wait
  const double busy = reads();
  int unanswered = 0;
  for (auto& w : waiting) unanswered += w.wait_for(0s) == std::future_status::ready ? 0 : 1;
  qb::figure("1,000 list_assets from 8 threads beside 64 waiting open_file, p99", "the same reads on an idle pool",
             {busy, qb::peak_kib()}, {idle, qb::peak_kib()});
  fmt::print("open_file calls still waiting when the reads ended: {} of 64\n", unanswered);
  for (auto& w : waiting) (void)w.get();

  std::ifstream load("/proc/loadavg");
  std::string avg;
  std::getline(load, avg);
  fmt::print("load average: {}\n", avg);
  return 0;
}
