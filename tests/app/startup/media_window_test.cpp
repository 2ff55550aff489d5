// The media scheme in the real window: a picture size in an <img>, and a video that the web
// view's player (GStreamer) plays and seeks through the handler's ranges.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/startup/media_scheme.hpp"
#include "core/variants/answers.hpp"
#include "tests/core/variants/fixture.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/command.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = quorvella_app::platform;
namespace variants = quorvella_core::variants;
using quorvella_test::eval;
using quorvella_test::PageRun;

// Adds nothing to the fixture; it gives the test below a suite name of its own.
class MediaWindow : public quorvella_test::Pictures {};

TEST_F(MediaWindow, ShowsAPictureSizeAndPlaysAndSeeksAVideo) {
  auto f = film();
  auto p = picture(f.id, quorvella_test::photo(1200, 800), 1200, 800);
  // Made before the page opens, so the <img> gets the finished 256 size and not a substitute,
  // whose dimensions could differ.
  ASSERT_TRUE(variants::ensure(p.path, p.dir, p.hash, 1200, true));
  // Ten seconds of noisy frames, more than one 4 MiB answer, so a seek needs a range of its own.
  const fs::path clip = dir / f.id / "videos" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  // Noise hardly compresses, so the stream stays near the asked 8 Mbit/s: ten seconds are about 10
  // MB, well over 4 MiB. "-g 25" at 25 frames a second gives a key frame at least once a second,
  // so the seek to second 8 has little to decode, and "+faststart" puts the index before the
  // frames.
  auto made = quorvella_test::run({"ffmpeg",
                                   "-v",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=640x360:rate=25,noise=alls=30:allf=t",
                                   "-t",
                                   "10",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-b:v",
                                   "8M",
                                   "-maxrate",
                                   "8M",
                                   "-bufsize",
                                   "4M",
                                   "-g",
                                   "25",
                                   "-movflags",
                                   "+faststart",
                                   clip.string()});
  ASSERT_EQ(made.status, 0);
  // The premise of the last check: a clip that fitted into one answer would need no second range.
  ASSERT_GT(fs::file_size(clip), variants::range_piece);

  platform::State state;
  // The null media engine is enough here, since the picture and the clip both lie in the folder.
  state.manage(std::make_shared<quorvella_app::MediaCore>(
      quorvella_app::MediaCore{db(), dir.path(), variants::start(db(), 0), nullptr}));
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // path and range of each request
  auto handler = quorvella_app::media_handler([&] { return &state; });
  PageRun page;
  // The video script may take four tries of ten seconds and three pauses of 0.3 s, about 41 s
  // together, so the limit has to stay well above that.
  page.limit_s = 60;
  page.config.media = [&, handler](platform::SchemeRequest request, platform::Responder responder) {
    {
      // A block of its own, so the lock is gone before the handler runs. The path and range are
      // copied here because the request is moved away just after.
      std::lock_guard lock(mutex);
      seen.emplace_back(request.path, std::string(platform::header(request.headers, "range").value_or("")));
    }
    handler(std::move(request), std::move(responder));
  };

  // Doubled braces in the scripts are fmt's escape for a single one. The second script fetches
  // from where the last piece ended until it has the total, so with full 4 MiB pieces the ranges
  // start at 0, 4194304 and so on. It returns whether there was more than one piece, the duration
  // rounded to 10, whether the seek landed within 0.1 s of 8, and the width, 640.
  page.run([&](platform::GtkShell& shell) {
    // A test page of its own, without the app page's policy.
    WebKitWebView* view = quorvella_test::web_view(shell);
    // The address given with the text becomes the page's own, so its requests to the media scheme
    // come from the app's origin.
    webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>",
                              "quorvella-app://localhost/media-test.html");
    // "Not loading" is also true before the load has begun, so the address is checked as well.
    ASSERT_TRUE(quorvella_test::spin_until([&] {
      return !webkit_web_view_is_loading(view) &&
             std::string_view(webkit_web_view_get_uri(view)) == "quorvella-app://localhost/media-test.html";
    }));
    // The picture is 1200 by 800, so at 256 wide it is 256 * 800 / 1200 = 170.7 high, rounded to
    // 171. Load and error both settle the promise, so a failed picture ends in an error instead of
    // a wait.
    EXPECT_EQ(eval(shell, fmt::format(R"js(
      const img = document.createElement("img");
      document.body.appendChild(img);
      await new Promise((ok, bad) => {{ img.onload = ok; img.onerror = () => bad(new Error("no picture")); img.src = "quorvella://localhost/img/{}/256"; }});
      return [img.naturalWidth, img.naturalHeight];
    )js",
                                      p.hash)),
              "[256,171]");

    // WebKitGTK hands a <video> address straight to GStreamer, which has no source for a custom
    // scheme, so the page reads the clip in ranges and plays it from a blob.
    EXPECT_EQ(eval(shell, fmt::format(R"js(
      const url = "quorvella://localhost/{0}/videos/clip.mp4";
      const total = {1};
      const parts = [];
      for (let at = 0; at < total;) {{
        const res = await fetch(url, {{ headers: {{ Range: `bytes=${{at}}-` }} }});
        if (res.status !== 206) throw new Error("status " + res.status + " at " + at);
        const piece = await res.arrayBuffer();
        if (piece.byteLength === 0) throw new Error("an empty range at " + at);
        parts.push(piece);
        at += piece.byteLength;
      }}
      const happened = (v, name) => new Promise((ok, bad) => {{
        v.addEventListener(name, ok, {{ once: true }});
        v.addEventListener("error", () => bad(new Error("video error " + (v.error && v.error.code))), {{ once: true }});
      }});
      const blob = URL.createObjectURL(new Blob(parts, {{ type: "video/mp4" }}));
      const within = (ms, step) => Promise.race([step, new Promise((_, bad) => setTimeout(() => bad(new Error("stalled")), ms))]);
      // On a loaded machine GStreamer sometimes fails to set up its pipeline (error 4) or stalls
      // in it, more than once in a row: the whole play and seek again on a new element, a few times.
      const watch = async (v) => {{
        const loaded = happened(v, "loadedmetadata");
        v.src = blob;
        await loaded;
        const duration = Math.round(v.duration);
        await v.play();
        while (v.currentTime < 0.5) await new Promise((ok) => setTimeout(ok, 50));
        v.pause();
        const seeked = happened(v, "seeked");
        v.currentTime = 8;
        await seeked;
        return duration;
      }};
      let v;
      let duration;
      for (let tries = 1; ; ++tries) {{
        v = document.createElement("video");
        v.muted = true;
        document.body.appendChild(v);
        try {{
          duration = await within(10000, watch(v));
          break;
        }} catch (e) {{
          v.removeAttribute("src");
          v.remove();
          if (tries === 4) throw e;
          await new Promise((ok) => setTimeout(ok, 300));
        }}
      }}
      return [parts.length > 1, duration, v.currentTime >= 7.9 && v.currentTime <= 8.1, v.videoWidth];
    )js",
                                      f.id, fs::file_size(clip))),
              "[true,10,true,640]");
  });

  std::lock_guard lock(mutex);
  std::vector<std::uint64_t> starts;
  for (const auto& [path, range] : seen) {
    // Leaves out the picture's request and those that carry no byte range.
    if (path != fmt::format("/{}/videos/clip.mp4", f.id) || !range.starts_with("bytes=")) continue;
    // "bytes=" is six characters and stoull stops at the dash: "bytes=4194304-" gives 4194304.
    starts.push_back(std::stoull(range.substr(6)));
  }
  ASSERT_FALSE(starts.empty()) << "the player asked for no range";
  // The seek asked past the first answer's 4 MiB.
  EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [](std::uint64_t s) { return s >= variants::range_piece; }))
      << fmt::format("{}", fmt::join(starts, ", "));
}

}  // namespace
