// The poster and strip of a 10 s 1080p clip against the ffmpeg tool taking the same 24
// frames (scaled to the strip's tiles) in one pass.
#include <filesystem>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "core/media/media.hpp"

namespace fs = std::filesystem;
namespace media = quorvella_core::media;
using quorvella_bench::median_ms;
using quorvella_bench::shell;

int main() {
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

  const int runs = 5;
  auto once = [&] {
    auto made = media::poster_and_strip(clip, p);
    if (!made) {
      fmt::print(stderr, "{}\n", made.error().to_string());
      std::exit(1);
    }
  };
  once();
  double ours = median_ms(runs, once);
  double tool = median_ms(runs, [&] {
    shell(
        fmt::format("ffmpeg -nostdin -v error -y -i '{}' -vf \"select='{}',scale=160:90:flags=bilinear\" -vsync 0 "
                    "-f rawvideo -pix_fmt rgba '{}'",
                    clip.string(), select, (dir / "tiles.rgba").string()));
  });

  fmt::print("poster and strip of a 10 s 1920×1080 clip at 30 fps ({} frames), median of {} runs\n", frames, runs);
  fmt::print("  ours (poster + 24 tiles): {:8.1f} ms\n", ours);
  fmt::print("  ffmpeg (24 tiles):        {:8.1f} ms   ours / ffmpeg = {:.2f}\n", tool, ours / tool);
  fs::remove_all(dir);
  return 0;
}
