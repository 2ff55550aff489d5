// A 2 GiB video copied out through the page's "export_video", a whole process for each copy
// (commands_video_export: open the film's database, dispatch, wait), against `cp` then `sync` of
// the same file; launched in turns, medians of 5. `commands_video_bench MIB` copies a clip of
// that many MiB instead, for a machine where 2 GiB takes too long.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace fs = std::filesystem;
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
VALUES ('vid_1', 'run_1', 'prj_1', 'scn_1', 1, 1920, 1080, 60000, 24, 1, {bytes},
        '{hash}', 'mp4', 1, 'x');
COMMIT;
)sql";

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2048;
  if (argc > 2 || mib <= 0) {
    std::fprintf(stderr, "usage: commands_video_bench [MIB]\n");
    return 2;
  }
  const std::uintmax_t bytes = static_cast<std::uintmax_t>(mib) << 20;
  qb::Scratch scratch("commands_video");
  const fs::path film = scratch.path() / "films" / "film";
  fs::create_directories(film / "videos");
  const std::string hash(64, 'a');
  std::string sql = seed;
  for (std::size_t at; (at = sql.find("{dir}")) != std::string::npos;) sql.replace(at, 5, film.string());
  sql.replace(sql.find("{hash}"), 6, hash);
  sql.replace(sql.find("{bytes}"), 7, std::to_string(bytes));
  const fs::path source = [&] {
    auto d = qb::seeded_db(scratch.path() / "quorvella.db", sql);
    return fs::path(qb::checked([&] { return d.read()->query_value<std::string>("SELECT path FROM videos_here"); }));
  }();
  // Bytes that no file system can share or skip, as a real clip's.
  qb::shell(fmt::format("head -c {} /dev/urandom > '{}'", bytes, source.string()));

  const fs::path ours = scratch.path() / "ours.mp4";
  const fs::path theirs = scratch.path() / "theirs.mp4";
  const auto [through, cp] =
      qb::in_turns(5, fmt::format("'{}' '{}' '{}'", quorvella_test::paths::video_export, scratch.path().string(), ours.string()),
                   fmt::format("cp '{}' '{}' && sync", source.string(), theirs.string()));
  const std::string size = mib % 1024 == 0 ? fmt::format("{} GiB", mib / 1024) : fmt::format("{} MiB", mib);
  qb::figure(fmt::format("export_video of a {} clip through the dispatcher, a process per copy", size), "cp then sync",
             through, cp);
  if (fs::file_size(ours) != fs::file_size(source)) {
    std::fprintf(stderr, "the copy is %ju bytes, not %ju\n", static_cast<std::uintmax_t>(fs::file_size(ours)),
                 static_cast<std::uintmax_t>(fs::file_size(source)));
    return 1;
  }
  return 0;
}
