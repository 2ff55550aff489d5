#include "core/blobs/export_project.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/store/blocking.hpp"
#include "core/store/export.hpp"
#include "core/store/files.hpp"

namespace quorvella_core::blobs::export_ {

namespace fs = std::filesystem;

namespace {

// How many files are copied at once: while one file is flushed to the disk the next ones are
// written, and the file system commits the flushes of several files together.
constexpr std::size_t copies_at_once = 16;

struct Made {
  fs::path folder;
  std::int64_t rows = 0;
  std::vector<Wanted> files;
};

// Laid out as `json::pretty` lays out the object {"exported_at", "format", "project", "tables",
// "version"}, written as it is read rather than held whole.
Result<std::int64_t> write_manifest(const db::Connection& r, const fs::path& folder, const std::string& project) {
  constexpr std::size_t piece = std::size_t{1} << 20;
  std::int64_t count = 0;
  BOOST_OUTCOME_TRY(store::write_atomic(folder / "project.json", [&](int fd, const fs::path& tmp) -> Result<void> {
    auto put = [&](std::string& text) -> Result<void> {
      BOOST_OUTCOME_TRY(store::write_all(fd, std::as_bytes(std::span(text.data(), text.size())), tmp));
      text.clear();
      return success();
    };
    std::string text;
    text.reserve(piece + (piece >> 2));
    text += "{\n  \"exported_at\": ";
    quorvella_base::json::write_string(text, db::now());
    text += ",\n  \"format\": \"quorvella-project\",\n  \"project\": ";
    quorvella_base::json::write_string(text, project);
    text += ",\n  \"tables\": ";
    BOOST_OUTCOME_TRY(count, write_rows(r, project, 1, text, [&](std::string& t) -> Result<void> {
      if (t.size() < piece) return success();
      return put(t);
    }));
    text += ",\n  \"version\": 1\n}";
    return put(text);
  }));
  return count;
}

// In one snapshot, so the export never holds a picture whose run came after it was read: the
// name, the files, then the new folder and its "project.json". A failure after the folder was
// made removes it again.
Result<Made> make_export(const db::Db& db, const std::string& project, const fs::path& chosen) {
  std::optional<fs::path> made;
  Result<Made> out = db::read_snapshot(db, [&](const db::Connection& r) -> Result<Made> {
    BOOST_OUTCOME_TRY(auto name, r.query_optional<std::string>("SELECT name FROM projects WHERE id = ?1", project));
    if (!name) return Error::rejected("That project doesn't exist");
    BOOST_OUTCOME_TRY(std::vector<Wanted> wanted, files(r, project));
    BOOST_OUTCOME_TRY(fs::path folder, fresh_folder(chosen, *name));
    made = folder;
    BOOST_OUTCOME_TRY(std::int64_t count, write_manifest(r, folder, project));
    return Made{std::move(folder), count, std::move(wanted)};
  });
  if (!out && made) {
    std::error_code ec;
    fs::remove_all(*made, ec);
  }
  return out;
}

// Where the file can be copied from, if anywhere: here, or brought back by the engine.
std::optional<fs::path> source_of(const Wanted& w, Media* media, const std::string& project) {
  std::error_code ec;
  if (fs::is_regular_file(w.source, ec)) return w.source;
  if (!media || !w.want) return {};
  std::shared_ptr<Fetching> download = media->fetching(project, *w.want);
  if (!download) return {};
  const std::optional<bool> ok = download->wait_until(std::chrono::seconds(3600));
  if (ok.value_or(false) && fs::is_regular_file(download->dest, ec)) return download->dest;
  return {};
}

// True when the file was copied.
bool copy_one(const Wanted& w, const fs::path& folder, Media* media, const std::string& project) {
  const std::optional<fs::path> from = source_of(w, media, project);
  if (!from) return false;
  const fs::path to = folder / "files" / w.rel;
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return false;
  if (auto copied = store::export_file(*from, to); !copied) {
    spdlog::warn("export: {}", copied.error().to_string());
    return false;
  }
  return true;
}

Error job_died(std::exception_ptr failure) { return Error::from_exception(failure); }

// The copies of one export, shared by the job that waits for them and its helpers on the pool.
// Each takes the next file until none is left; a helper that starts after that does nothing.
struct Copies {
  Copies(const std::vector<Wanted>& files, const fs::path& folder, Media* media, const std::string& project)
      : files(files), folder(folder), media(media), project(project), count(files.size()), copied(count, 0) {}

  void run() {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        copied[i] = copy_one(files[i], folder, media, project);
      } catch (...) {
        spdlog::warn("export: {}", job_died(std::current_exception()).to_string());
      }
    }
  }
  // A helper that starts late must not touch the files: the export may be over.
  void help() {
    {
      std::lock_guard lock(mutex);
      if (next >= count) return;
      ++helping;
    }
    run();
    std::lock_guard lock(mutex);
    if (--helping == 0) done.notify_all();
  }
  // Runs copies itself until none is left, then waits for the helpers still copying.
  void finish() {
    run();
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return helping == 0; });
  }

  const std::vector<Wanted>& files;
  const fs::path& folder;
  Media* media;
  const std::string& project;
  const std::size_t count;
  std::vector<char> copied;  // one slot per file, each written by the one copy that took it
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t helping = 0;
};

// Copies the files several at a time; answers which were copied.
std::vector<char> copy_all(runtime::BlockingPool& pool, const Made& got, Media* media, const std::string& project) {
  auto copies = std::make_shared<Copies>(got.files, got.folder, media, project);
  const std::size_t helpers = std::min(copies_at_once, got.files.size()) - (got.files.empty() ? 0 : 1);
  for (std::size_t k = 0; k < helpers; ++k) pool.submit([copies] { copies->help(); });
  copies->finish();
  return std::move(copies->copied);
}

}  // namespace

runtime::asio::awaitable<Result<Exported>> export_project(db::Db db, runtime::BlockingPool& pool,
                                                          std::shared_ptr<Media> media, std::string project,
                                                          fs::path chosen) {
  auto make_job = [&]() -> Result<Made> {
    std::error_code ec;
    if (!fs::is_directory(chosen, ec)) return Error::rejected("That folder isn't there any more");
    return make_export(db, project, chosen);
  };
  auto making = store::blocking_or(pool, std::move(make_job), job_died);
  Result<Made> made = co_await std::move(making);
  if (!made) co_return std::move(made).error();
  const Made& got = made.value();

  // The copies run side by side; the answer lists them in the files' order all the same.
  auto copy_job = [&]() -> std::vector<char> { return copy_all(pool, got, media.get(), project); };
  auto copying = runtime::spawn_blocking(pool, std::move(copy_job));
  const std::vector<char> copied = co_await std::move(copying);

  Exported out{got.folder, got.rows, 0, {}};
  for (std::size_t i = 0; i < got.files.size(); ++i) {
    if (copied[i]) {
      ++out.files;
    } else {
      out.missing.push_back(got.files[i].rel);
    }
  }
  co_return out;
}

}  // namespace quorvella_core::blobs::export_
