// The poster and strip of a 10 s 1080p clip against the ffmpeg tool taking the same 24
// frames (scaled to the strip's tiles) in one pass; each side a process of its own, on all cores.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "core/media/media.hpp"

namespace fs = std::filesystem;
namespace media = quorvella_core::media;
using quorvella_bench::shell;

namespace {

int strip_of(const fs::path& clip) {
  auto probe = media::probe(clip);
  if (!probe) return 1;
  auto made = media::poster_and_strip(clip, probe.value());
  if (!made) {
    fmt::print(stderr, "{}\n", made.error().to_string());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One poster and strip as a process of its own.
  if (argc == 3 && std::string(argv[1]) == "strip") return strip_of(argv[2]);
  namespace qb = quorvella_bench;
  fs::path dir = fs::temp_directory_path() / fmt::format("quorvella-video-bench-{}", getpid());
  fs::create_directories(dir);
  fs::path clip = dir / "clip.mp4";
  shell(
      fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=10 -c:v libx264 "
                  "-pix_fmt yuv420p '{}'",
                  clip.string()));

  auto probe = media::probe(clip);
  if (!probe) {
    fmt::print(stderr, "{}\n", probe.error().to_string());
    return 1;
  }
  const auto& p = probe.value();
  std::int64_t frames = (p.duration_ms * p.fps_num + p.fps_den * 1000 - 1) / (p.fps_den * 1000);
  std::string select;
  for (std::int64_t i = 0; i < 24; ++i)
    select += fmt::format("{}eq(n\\,{})", i == 0 ? "" : "+", std::min(frames - 1, frames * i / 24));

  const std::string our_command = qb::self(fmt::format("strip '{}'", clip.string()));
  const std::string tool_command =
      fmt::format("ffmpeg -nostdin -v error -y -i '{}' -vf \"select='{}',scale=160:90:flags=bilinear\" -vsync 0 "
                  "-f rawvideo -pix_fmt rgba '{}'",
                  clip.string(), select, (dir / "tiles.rgba").string());
  // Both sides in turns, after one launch each that is not counted, so a change in the
  // machine's load falls on both alike.
  const auto [ours, tool] = qb::in_turns(9, our_command, tool_command);
  fmt::print("goal: at most 0.6\n");
  qb::figure(fmt::format("poster and strip of a 10 s 1920x1080 clip at 30 fps ({} frames)", frames),
             "ffmpeg taking the 24 tiles", ours, tool);
  fs::remove_all(dir);
  return 0;
}
