// The context of one assistant turn in a film of 100 scenes (2,000 runs, 8,000 pictures, a chat
// of 500 messages) with 8 pictures, 8 video frames, a press of 12 pictures and three documents:
// its reads and encodes side by side on the blocking pool, against the same parts each awaited
// in turn. Both give the same bytes; the benchmark checks that before it times them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <vips/vips8>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/files/add.hpp"
#include "core/film/film.hpp"
#include "core/hub/hub.hpp"
#include "core/repo/chats.hpp"
#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "gen/pictures/vips.hpp"

namespace fs = std::filesystem;
namespace qb = quorvella_bench;
namespace art = quorvella_core::assistant::runtime;
namespace origin = quorvella_core::sync;
using qb::checked;
using qb::shell;

namespace {

// Ties the fixture together: the seeded rows, the chat, the added documents and the ask all name
// this one project. main builds the fixture first, then puts the same ask through build in both
// forms.
constexpr const char* film_id = "prj_bench";
constexpr const char* stamp = "2026-01-01T00:00:00.000000000Z";

// 100 scenes, 2,000 runs of 4 pictures each, run 1 a press of 12; a video of run 2001.
std::string seed(const fs::path& dir) {
  // {0} is the project id, {1} the scratch folder and {2} the time stamp; doubled braces come out
  // single in settings_json. Pictures are dealt to runs by whole-number division: 1 to 12 go to
  // run_1, 13 to 16 to run_2 (2 + 0 / 4), 17 to 20 to run_3, and 8000 to run_1998. Run i belongs
  // to scene 1 + i % 100, so run 99 is in scn_100 and run 100 in scn_1. The hashes are row numbers
  // written as 64 hex digits, distinct without hashing a file.
  return fmt::format(R"sql(
    INSERT INTO projects (id, name, slug, dir, context_path, created_at)
      VALUES ('{0}', 'Bench', '{0}', '{1}', '{1}/context.md', '{2}');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
    INSERT INTO scenes (id, project_id, code, created_at, updated_at, kind, position)
      SELECT 'scn_' || i, '{0}', 'S' || printf('%03d', i), '{2}', '{2}', 'scene', i FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001)
    INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, scene_id)
      SELECT 'run_' || i, '{0}', 'm', 'a prompt of run ' || i,
             '{{"prompt":"","model_id":"m","aspect":"16:9","count":4,"references":[]}}', 'done', 'assistant', '{2}',
             '{2}', 'scn_' || (1 + i % 100) FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000)
    INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, scene_id, ext)
      SELECT 'img_' || i, 'run_' || CASE WHEN i <= 12 THEN 1 ELSE 2 + (i - 13) / 4 END, '{0}', i, 2048, 1536,
             printf('%064x', i), '{2}', 'scn_1', 'png' FROM n;
    INSERT INTO videos (id, run_id, project_id, scene_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, ext,
                        created_at, playable)
      VALUES ('vid_1', 'run_2001', '{0}', 'scn_1', 1, 1280, 720, 10000, 24, 1, 1, printf('%064x', 99999), 'mp4', '{2}', 1);
    UPDATE runs SET media = 'video' WHERE id = 'run_2001';
  )sql",
                     film_id, dir.string(), stamp);
}

}  // namespace

int main() {
  qb::Scratch scratch("turn-context");
  const fs::path dir = scratch.path();
  for (const char* folder : {"images", "thumbs", "uploads", "videos", "files"}) fs::create_directories(dir / folder);
  auto db = qb::seeded_db(dir / "bench.db", seed(dir));
  // Has to come before the first VImage below.
  if (quorvella_gen::pictures::vips::start().has_error()) return 1;

  // The files the turn shows: 2048 × 1536 pictures, a 10 s clip with its poster.
  auto path_of = [&](const std::string& sql) { return checked([&] { return db.read()->query_value<std::string>(sql); }); };
  // Pictures 1 to 12 are the press of run_1 and 13 to 20 the ones attached to the turn, so only
  // these twenty get real files. Each path is asked of the database, which puts the file where its
  // row says it is.
  for (int i = 1; i <= 20; ++i) {
    const fs::path p = path_of(fmt::format("SELECT path FROM images_here WHERE id = 'img_{}'", i));
    fs::create_directories(p.parent_path());
    // The mean moves with i, so each picture differs; the three bands are the same noise at 0, +20
    // and -20.
    const vips::VImage grey = vips::VImage::gaussnoise(2048, 1536, vips::VImage::option()->set("mean", 100.0 + i));
    const vips::VImage noise = grey.bandjoin(grey + 20).bandjoin(grey - 20).cast(VIPS_FORMAT_UCHAR);
    noise.pngsave(p.c_str(), vips::VImage::option()->set("compression", 1));
  }
  const fs::path clip = path_of("SELECT path FROM videos_here WHERE id = 'vid_1'");
  fs::create_directories(clip.parent_path());
  // 10 s at 24 frames a second is 240 frames, matching the size, duration and rate in the vid_1
  // row.
  shell(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1280x720:r=24:d=10 -c:v libx264 -preset "
                    "ultrafast -g 48 -pix_fmt yuv420p '{}'",
                    clip.string()));

  quorvella_core::runtime::Runtime rt;
  quorvella_core::hub::Hub hub;
  auto film = std::make_shared<quorvella_core::film::Film>(
      db, quorvella_core::runs::Runner(db, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()), hub);
  art::Config config;
  config.sessions_root = dir / "agent";
  art::AssistantRuntime ar(db, hub, film, config, rt);

  // A chat of 500 messages and three documents of about 200 KB of text each.
  const std::string chat = checked([&] { return quorvella_core::repo::chats::create_chat(db, film_id, "chat"); }).id;
  origin::as_origin(origin::you, [&] {
    for (int i = 0; i < 500; ++i) {
      checked([&] {
        return quorvella_core::repo::chats::add_message(
            db, chat, i % 2 ? "assistant" : "user",
            boost::json::object{{"text", fmt::format("message {} about the heist in Lisbon", i)}});
      });
    }
  });
  std::vector<std::string> documents;
  for (const char* name : {"script.txt", "treatment.txt", "notes.txt"}) {
    std::string text;
    // The size is tested before each line is added, so the text ends on a whole line, at 200,000
    // bytes or just past it.
    for (int line = 0; text.size() < 200'000; ++line) text += fmt::format("{} line {}: the sisters walk the alley.\n", name, line);
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    auto added = rt.wait(quorvella_core::files::add_bytes(db, rt.blocking(), film_id, name, std::move(bytes), false));
    // Two layers: the wait can come back empty, and what it holds can be an error.
    if (!added || !*added) return 1;
    documents.push_back(added->value().id);
  }

  art::UserTurn turn;
  turn.text = "Look at all of this";
  for (int i = 13; i <= 20; ++i) turn.images.push_back(fmt::format("img_{}", i));
  // Positions 0, 30 and so on to 210 stay below the clip's 240 frames. Only 0 is a multiple of the
  // 48-frame keyframe interval asked of ffmpeg above.
  for (int i = 0; i < 8; ++i) turn.videos.push_back({"vid_1", i * 30, std::nullopt});
  turn.batch_run = "run_1";
  turn.files = documents;

  auto build = [&](art::Overlap how) {
    // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
    // until it ends and don't depend on build's locals.
    auto held = [](art::AssistantRuntime a, art::TurnAsk ask,
                   art::Overlap how) -> boost::asio::awaitable<std::optional<quorvella_core::Result<art::TurnInputs>>> {
      co_return co_await a.turn_inputs(std::move(ask), how);
    };
    art::TurnAsk ask{film_id, chat, "chat", true, std::nullopt, turn, std::nullopt};
    auto out = rt.wait(origin::scope(origin::you, held(ar, std::move(ask), how)));
    // Three layers: the optional from the wait, the coroutine's own optional, and the Result
    // inside. There is an error to print only when both optionals are filled; otherwise the
    // message is "stopped".
    if (!out || !*out || !**out) {
      std::fprintf(stderr, "turn context: %s\n", out && *out ? (**out).error().to_string().c_str() : "stopped");
      std::exit(1);
    }
    return std::move(**out).value();
  };
  const auto a = build(art::Overlap::side_by_side);
  const auto b = build(art::Overlap::in_turn);
  // Context, pdfs and attachments are compared together as one text. These two builds are untimed,
  // so each form has run once before the medians below.
  const std::string bytes = quorvella_base::json::sorted(a.context) + quorvella_base::json::sorted(a.pdfs) +
                            quorvella_base::json::sorted(a.attachments);
  if (bytes != quorvella_base::json::sorted(b.context) + quorvella_base::json::sorted(b.pdfs) +
                   quorvella_base::json::sorted(b.attachments)) {
    std::fprintf(stderr, "the two forms gave different contexts\n");
    return 1;
  }

  // Each timing covers a whole build, the wait included. A median of 350 ms against 1,000 ms in
  // turn would be just at the goal of 0.35.
  const auto [ours, theirs] = qb::medians_in_turns(7, [&] { (void)build(art::Overlap::side_by_side); },
                                                   [&] { (void)build(art::Overlap::in_turn); });
  fmt::print("goal: at most 0.35 on {} cores; context {} bytes\n", std::thread::hardware_concurrency(), bytes.size());
  qb::figure("the context of a turn with 8 pictures, 8 video frames, a press of 12 and three documents",
             "each read and encode awaited in turn", {ours, qb::peak_kib()}, {theirs, qb::peak_kib()});
  return 0;
}
