// view_video of 8 evenly spaced frames of a 60 s 1080p clip with long key-frame gaps, against the
// ffmpeg tool cutting the same exact frames (fitted into 768 × 768) to JPEG in one process; each
// side a process of its own, launched in turns.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/seeded.hpp"
#include "core/film/film.hpp"
#include "core/hub/hub.hpp"
#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
using qb::shell;

namespace {

// The parent's rows and the child's call meet only through the database file, so both take the
// project and video ids from these constants.
constexpr const char* film_id = "prj_bench";
constexpr const char* video_id = "vid_1";
constexpr int frames = 8;
// With the rate below this makes 60 × 30 = 1,800 frames, numbered 0 to 1799, and a duration of
// 60,000 ms in the seeded row.
constexpr std::int64_t seconds = 60;
constexpr std::int64_t rate = 30;

// One view_video call in a process of its own, on the database the parent seeded.
int view(const fs::path& file) {
  const auto d = qb::opened(file);
  quorvella_core::runtime::Runtime rt{4};
  quorvella_core::hub::Hub hub;
  auto film = std::make_shared<quorvella_core::film::Film>(
      d, quorvella_core::runs::Runner(d, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()), hub);
  const boost::json::value args = boost::json::object{{"frames", frames}, {"video_id", video_id}};
  auto out = rt.wait(film->view_video(film_id, args));
  // Two layers can fail: an empty `out` means the wait ended without a result, and a filled one
  // may still hold an error. Only the second has a message to print.
  if (!out || !*out) {
    std::fprintf(stderr, "view_video: %s\n", out ? out->error().to_string().c_str() : "stopped");
    return 1;
  }
  // The header, and a caption and a picture per frame.
  return out->value().at("content").as_array().size() == 1 + 2 * frames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The launched child leaves here, before the setup below, so it only opens what the parent has
  // already made.
  if (argc == 3 && std::string(argv[1]) == "view") return view(argv[2]);
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvella-video-tools-bench-{}", getpid());
  fs::create_directories(dir / "videos");
  // The clip's file name under `videos` is this hash and the extension, and the videos row below
  // carries the same two, with the project's `dir` pointing at the folder above. The three have to
  // change together.
  const std::string hash(64, 'a');
  const fs::path clip = dir / "videos" / (hash + ".mp4");
  // A key-frame gap of up to 600 frames at 30 fps is 20 s, so most wanted frames can only be
  // reached by decoding from a key frame far before them.
  shell(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r={}:d={} -c:v libx264 -preset "
                    "ultrafast -g 600 -pix_fmt yuv420p '{}'",
                    rate, seconds, clip.string()));
  const fs::path file = dir / "bench.db";
  // The text goes through fmt, so the braces of the settings JSON are doubled; {0} to {5} are
  // filled from the arguments after it, {0}, {1} and {2} more than once or out of line order.
  qb::seeded_db(file, fmt::format(R"sql(
    INSERT INTO projects (id, name, slug, dir, context_path, created_at)
      VALUES ('{0}', 'Bench', '{0}', '{1}', '{1}/context.md', '2026-01-01T00:00:00.000000000Z');
    INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, position)
      VALUES ('scn_1', '{0}', 'S01', '2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z', 'scene', 0);
    INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at,
                      scene_id, media)
      VALUES ('run_1', '{0}', 'm', '', '{{"prompt":"","model_id":"m","aspect":"16:9","count":1,"references":[]}}',
              'done', 'user', '2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z', 'scn_1', 'video');
    INSERT INTO videos (id, run_id, project_id, scene_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash,
                        ext, created_at)
      VALUES ('{2}', 'run_1', '{0}', 'scn_1', 1, 1920, 1080, {3}, {4}, 1, 1, '{5}', 'mp4',
              '2026-01-01T00:00:00.000000000Z');
  )sql",
                                  film_id, dir.string(), video_id, seconds * 1000, rate, hash));

  // The frames view_video takes: i × last ÷ 7.
  const std::int64_t last = seconds * rate - 1;
  std::string select;
  // With `last` at 1799 the picks are 0, 257, 514 and so on up to 1799. Joined by +, the terms add
  // up to nonzero on a wanted frame, which is when `select` keeps it.
  for (int i = 0; i < frames; ++i) select += fmt::format("{}eq(n\\,{})", i == 0 ? "" : "+", i * last / (frames - 1));
  const std::string ours = qb::self(fmt::format("view '{}'", file.string()));
  // 1920 × 1080 fitted into 768 × 768 is 768 × 432, as 1080 × 768 ÷ 1920 = 432.
  const std::string tool = fmt::format(
      "ffmpeg -nostdin -v error -y -i '{}' -vf \"select='{}',scale=768:432\" -vsync 0 -q:v 3 '{}/frame%d.jpg'",
      clip.string(), select, dir.string());
  const auto [us, them] = qb::in_turns(7, ours, tool);
  fmt::print("goal: at most 1.0\n");
  qb::figure(fmt::format("view_video of {} frames of a {} s 1920x1080 clip at {} fps, key frames 20 s apart", frames,
                         seconds, rate),
             "ffmpeg cutting the same frames to JPEG", us, them);
  fs::remove_all(dir);
  return 0;
}
