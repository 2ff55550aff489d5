// A 2 GiB video copied out through the page's "export_video", a whole process for each copy
// (open the film's database, dispatch, wait), against `cp` then `sync` of the same file; launched
// in turns, medians of 5.
// g++ 12 reports Asio's coroutine frame as freed by a mismatched delete once it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/commands/dispatch.hpp"
#include "app/platform/state.hpp"
#include "app/startup/core.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/core.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace api = quorvella_core::api;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace platform = quorvella_app::platform;
namespace qb = quorvella_bench;

constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '{dir}', '{dir}/context.md', 'x');
INSERT INTO scenes (id, project_id, code, kind, position, created_at, updated_at)
VALUES ('scn_1', 'prj_1', 'S01', 'scene', 0, 'x', 'x');
INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id, media)
VALUES ('run_1', 'prj_1', 'm', '', '{"prompt":"","model_id":"m","aspect":"16:9","count":1,"references":[]}', 'done',
        'user', 'x', 'x', 'scn_1', 'video');
INSERT INTO videos (id, run_id, project_id, scene_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, ext,
                    playable, created_at)
VALUES ('vid_1', 'run_1', 'prj_1', 'scn_1', 1, 1920, 1080, 60000, 24, 1, 2147483648,
        '{hash}', 'mp4', 1, 'x');
COMMIT;
)sql";

// One copy through the dispatcher, as the page asks for it; a failure ends the process badly.
int export_once(const fs::path& folder, const std::string& dest) {
  auto d = qb::opened(folder / "quorvella.db");
  quorvella_core::runtime::Runtime rt;
  auto core = std::make_shared<api::Core>(api::Core{
      d, quorvella_core::hub::Hub(),
      quorvella_core::runs::Runner(d, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()), nullptr,
      folder / "films", quorvella_core::variants::start(d, 0), false, nullptr, nullptr, &rt});
  platform::State state;
  state.manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{
      std::make_shared<quorvella_core::hub::Hub>(core->hub), core,
      std::shared_ptr<quorvella_core::runtime::Runtime>(std::shared_ptr<void>(), &rt)}));
  quorvella_app::commands::Dispatcher dispatcher(rt, [&] { return &state; }, quorvella_app::commands::Services{});
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  dispatcher.invoke("export_video", json::object{{"projectId", "prj_1"}, {"videoId", "vid_1"}, {"dest", dest}},
                    platform::Answer([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }));
  const auto [ok, text] = future.get();
  if (!ok) {
    std::fprintf(stderr, "export_video: %s\n", text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "export") return export_once(argv[2], argv[3]);

  qb::Scratch scratch("commands_video");
  const fs::path film = scratch.path() / "films" / "film";
  fs::create_directories(film / "videos");
  const std::string hash(64, 'a');
  std::string sql = seed;
  for (std::size_t at; (at = sql.find("{dir}")) != std::string::npos;) sql.replace(at, 5, film.string());
  sql.replace(sql.find("{hash}"), 6, hash);
  const fs::path source = [&] {
    auto d = qb::seeded_db(scratch.path() / "quorvella.db", sql);
    return fs::path(qb::checked([&] { return d.read()->query_value<std::string>("SELECT path FROM videos_here"); }));
  }();
  // Bytes that no file system can share or skip, as a real clip's.
  qb::shell(fmt::format("head -c 2147483648 /dev/urandom > '{}'", source.string()));

  const fs::path ours = scratch.path() / "ours.mp4";
  const fs::path theirs = scratch.path() / "theirs.mp4";
  const auto [through, cp] =
      qb::in_turns(5, qb::self(fmt::format("export '{}' '{}'", scratch.path().string(), ours.string())),
                   fmt::format("cp '{}' '{}' && sync", source.string(), theirs.string()));
  qb::figure("export_video of a 2 GiB clip through the dispatcher, a process per copy", "cp then sync", through, cp);
  if (fs::file_size(ours) != fs::file_size(source)) {
    std::fprintf(stderr, "the copy is %ju bytes, not %ju\n", static_cast<std::uintmax_t>(fs::file_size(ours)),
                 static_cast<std::uintmax_t>(fs::file_size(source)));
    return 1;
  }
  return 0;
}
