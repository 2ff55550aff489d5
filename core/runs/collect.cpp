// Collecting a finished run: every picture its stored result names, or its one video, fetched,
// stored by hash in the film folder and recorded; the run ends "done" or "collect_failed".

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include "base/blake3.hpp"
#include "base/uuid.hpp"
#include "core/runs/service_run.hpp"
#include "core/repo/images.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/videos.hpp"
#include "core/runs/collect_notes.hpp"
#include "core/runs/on_pool.hpp"
#include "core/store/blocking.hpp"
#include "core/store/stored.hpp"
#include "core/store/video.hpp"
#include "gen/fal/answers.hpp"

namespace quorvella_core::runs {

namespace asio = boost::asio;
namespace fal = quorvella_gen::fal;
namespace fs = std::filesystem;
using models::Run;
using models::RunStatus;

namespace {

constexpr std::string_view pictures_note = "The images were made but didn't arrive. Retry brings them in at no cost.";

// The run is done; a failed move is not reported, what arrived is recorded all the same.
void finish(const Runner& r, const Run& run, boost::json::object data) {
  (void)repo::runs::transition(r.db(), run.id, RunStatus::Done, std::nullopt, std::nullopt);
  repo::settings::log_event(r.db(), run.project_id, "run_done", run.id, boost::json::value(std::move(data)));
  r.notify(run.id, run.project_id);
}

// A run without a stored manifest is an error here, so its collection ends "collect_failed" and
// not "done" with nothing.
Result<boost::json::value> manifest_of(const Runner& r, const std::string& run_id) {
  BOOST_OUTCOME_TRY(auto manifest, repo::runs::result_manifest(r.db(), run_id));
  if (!manifest) return Error::other("no result manifest");
  return std::move(*manifest);
}

// ".{run}.tmp-{32 hex}.mp4" in the film's "videos": the start-up sweep knows the shape.
fs::path temporary_video(const fs::path& film_dir, std::string_view run_id) {
  // The random part gives each collection a file of its own, so a retry doesn't write into what an
  // earlier attempt left.
  const auto id = quorvella_base::uuid_v4();
  return film_dir / "videos" / fmt::format(".{}.tmp-{}.mp4", run_id, quorvella_base::to_hex(id));
}

}  // namespace

std::string video_failure_note(const Error& e) {
  // Only an I/O error carries an OS code; a failed download or a missing manifest gets the general
  // note.
  if (e.io() != nullptr && e.io()->os_code == ENOSPC) return "The disk is full";
  return "The video was made but didn't arrive. Retry brings it in at no cost.";
}

// The way in for both kinds of run: it passes over service runs, takes the watch and hands over to
// `collect_watched`. `watched` lives in this frame until that is done, so what it holds isn't
// given back while the collection still runs. Without a watch the run is left as it is.
asio::awaitable<void> Runner::collect(Runner runner, std::string run_id) {
  const Runner& r = runner;
  auto service = co_await on_pool(r, [&] { return is_service_run(r.db(), run_id); });
  // Whose run it is stays unknown here, so nothing is fetched and the status isn't touched.
  if (!service) {
    spdlog::error("collect {}: {}", run_id, service.error());
    co_return;
  }
  if (service.value()) co_return;
  auto watched = r.watch(run_id);
  if (!watched) co_return;
  co_await collect_watched(runner, run_id);
}

// Reads the run afresh, after the watch is held, and goes by `settings.video`. Pictures are
// handled here one at a time; each is skipped, or fetched, stored and recorded, before the next.
asio::awaitable<void> Runner::collect_watched(Runner runner, std::string run_id) {
  const Runner& r = runner;
  auto read = co_await on_pool(r, [&] { return repo::runs::get_run(r.db(), run_id); });
  if (!read) {
    spdlog::error("collect {}: {}", run_id, read.error());
    co_return;
  }
  Run run = std::move(read.value());
  if (run.settings.video) {
    co_await collect_video(runner, std::move(run));
    co_return;
  }

  // The steps sit in a lambda so that each failure returns its error to one place below, which
  // sets the final status. It captures this frame's locals by reference, which holds because it is
  // awaited right here.
  auto collected = [&]() -> asio::awaitable<Result<void>> {
    auto manifest = co_await on_pool(r, [&] { return manifest_of(r, run_id); });
    if (!manifest) co_return std::move(manifest.error());
    const std::vector<std::string> urls = fal::output_urls(manifest.value());
    if (urls.empty()) co_return Error::other("fal returned no images");
    auto dir = co_await on_pool(r, [&] { return r.project_dir(run.project_id); });
    if (!dir) co_return std::move(dir.error());
    auto client = r.client();
    if (!client) co_return std::move(client.error());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      // A picture's index is its position in the manifest's URLs, so a retry fetches just the
      // missing ones. With three URLs and pictures 0 and 2 recorded, only i = 1 is downloaded.
      const bool here = std::any_of(run.images.begin(), run.images.end(),
                                    [&](const models::Image& im) { return im.idx == static_cast<std::int64_t>(i); });
      if (here) continue;
      auto bytes = co_await client.value().download_capped(urls[i], fal::picture_limit);
      if (!bytes) co_return Error(std::move(bytes.error()));
      auto job = [&, &b = bytes.value()] { return store::store_image(dir.value(), b); };
      auto stored = co_await store::blocking(r.pool(), job);
      if (!stored) co_return std::move(stored.error());
      const auto& s = stored.value();
      // Recorded and announced before the next download begins: if picture 3 fails, pictures 0 to
      // 2 are kept and shown, and a retry goes on from there.
      auto recorded = co_await on_pool(r, [&]() -> Result<void> {
        BOOST_OUTCOME_TRY(repo::images::insert_image(r.db(), run_id, run.project_id, s.ext, s.hash,
                                                     static_cast<std::int64_t>(i), s.w, s.h));
        r.notify(run_id, run.project_id);
        return success();
      });
      if (!recorded) co_return std::move(recorded.error());
    }
    co_return success();
  };
  auto done = co_await collected();
  co_await on_pool(r, [&] {
    if (done) {
      finish(r, run, boost::json::object());
    } else {
      r.fail(run_id, run.project_id, RunStatus::CollectFailed, pictures_note, done.error().to_string());
    }
  });
}

// Downloads to a temporary file, syncs it, hands it to the store and only then inserts the row, so
// no row is written for a video that wasn't stored.
asio::awaitable<void> Runner::collect_video(Runner runner, Run run) {
  const Runner& r = runner;
  const std::string& run_id = run.id;
  auto had = co_await on_pool(r, [&] { return repo::videos::video_for_run(r.db(), run_id); });
  // The video was recorded earlier, so only the status is still to be set: nothing is downloaded
  // again and no "run_done" event is logged. A lookup that fails goes on to a download.
  if (had && had.value()) {
    co_await on_pool(r, [&] {
      (void)repo::runs::transition(r.db(), run_id, RunStatus::Done, std::nullopt, std::nullopt);
      r.notify(run_id, run.project_id);
    });
    co_return;
  }

  auto collected = [&]() -> asio::awaitable<Result<void>> {
    auto manifest = co_await on_pool(r, [&] { return manifest_of(r, run_id); });
    if (!manifest) co_return std::move(manifest.error());
    auto url = fal::output_video_url(manifest.value());
    if (!url) co_return Error::other("fal returned no video");
    auto dir = co_await on_pool(r, [&] { return r.project_dir(run.project_id); });
    if (!dir) co_return std::move(dir.error());
    auto client = r.client();
    if (!client) co_return std::move(client.error());

    const fs::path temp = temporary_video(dir.value(), run_id);
    // The folder may not exist yet, and both steps can block, so they run on the pool. From here
    // this coroutine owns the descriptor, until the sync step below closes it.
    auto opened = co_await on_pool(r, [&]() -> Result<int> {
      std::error_code ec;
      fs::create_directories(temp.parent_path(), ec);
      if (ec) return quorvella_base::IoError::from_errno(ec.value(), "making the videos folder");
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return quorvella_base::IoError::from_errno(errno, "creating the video file");
      return fd;
    });
    if (!opened) co_return std::move(opened.error());
    const int fd = opened.value();
    // Gives `download_to` a way to run its jobs on the pool instead of on this coroutine's
    // executor.
    auto off_strand = [&pool = r.pool()](std::function<void()> job) { pool.submit(std::move(job)); };
    auto got = co_await client.value().download_to(*url, fd, fal::video_limit, off_strand);
    // Runs whether or not the download succeeded, as this is where the descriptor is closed. If
    // the download or the sync failed, the temporary file goes too, and a download error is
    // reported ahead of a sync error.
    auto synced = co_await on_pool(r, [&]() -> Result<void> {
      const bool ok = ::fsync(fd) == 0;
      // Copied before `close`, which can overwrite errno.
      const int code = errno;
      ::close(fd);
      if (!got || !ok) {
        std::error_code ignored;
        fs::remove(temp, ignored);
      }
      if (!got) return Error(got.error());
      if (!ok) return quorvella_base::IoError::from_errno(code, "syncing the video");
      return success();
    });
    if (!synced) co_return std::move(synced.error());

    auto job = [&] {
      // The hash and size are those `download_to` returned, so the file isn't read here to find
      // them.
      auto stored = store::store_video(dir.value(), temp, got.value().hash, got.value().bytes);
      if (!stored) {
        std::error_code ignored;
        fs::remove(temp, ignored);
      }
      return stored;
    };
    auto stored = co_await store::blocking(r.pool(), job);
    if (!stored) {
      std::error_code ignored;
      fs::remove(temp, ignored);  // a job that died never removed it
      co_return std::move(stored.error());
    }
    const auto& v = stored.value();
    co_return co_await on_pool(r, [&]() -> Result<void> {
      repo::videos::NewVideo row;
      row.run_id = run_id;
      row.project_id = run.project_id;
      row.scene_id = run.scene_id;
      row.probe = v.probe;
      row.hash = v.hash;
      row.bytes = static_cast<std::int64_t>(v.bytes);
      row.playable = v.playable;
      BOOST_OUTCOME_TRY(repo::videos::insert_video(r.db(), row));
      return success();
    });
  };
  auto done = co_await collected();
  co_await on_pool(r, [&] {
    if (done) {
      boost::json::object data;
      // Marks the "run_done" event as a video's; a picture run logs an empty object.
      data["media"] = "video";
      finish(r, run, std::move(data));
    } else {
      r.fail(run_id, run.project_id, RunStatus::CollectFailed, video_failure_note(done.error()),
             done.error().to_string());
    }
  });
}

}  // namespace quorvella_core::runs
